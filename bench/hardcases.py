#!/usr/bin/env python3
"""Writes SD records whose graphs are hard on the ring search, the path walks
and the substructure search: fused cages, long ladders and acenes, big sheets,
many rings, long chains, atoms at and above the neighbour limit. One V2000
file per case in tests/data/hard/ (or the directory given); the table of
cases (atoms, bonds, independent rings) goes to standard output.

usage: bench/hardcases.py [OUTDIR]
"""
import math
import os
import random
import sys


class Mol:
    def __init__(self, name):
        self.name = name
        self.atoms = []  # element symbols
        self.bonds = []  # (a, b, order), atoms from 1
        self.xy = []

    def atom(self, sym, x=0.0, y=0.0):
        self.atoms.append(sym)
        self.xy.append((x, y))
        return len(self.atoms)

    def bond(self, a, b, order=1):
        self.bonds.append((a, b, order))

    def ring_count(self):
        """Cyclomatic number: independent rings of a connected graph."""
        return len(self.bonds) - len(self.atoms) + 1

    def sdf(self):
        assert len(self.atoms) <= 999 and len(self.bonds) <= 999, self.name
        out = [self.name, "  hardcases", ""]
        out.append("%3d%3d  0  0  0  0  0  0  0  0999 V2000" % (len(self.atoms), len(self.bonds)))
        for sym, (x, y) in zip(self.atoms, self.xy):
            out.append("%10.4f%10.4f%10.4f %-3s 0  0  0  0  0  0  0  0  0  0  0  0" % (x, y, 0.0, sym))
        for a, b, o in self.bonds:
            out.append("%3d%3d%3d  0" % (a, b, o))
        out.append("M  END")
        out.append("> <LOGKOW>")
        out.append("1.0")
        out.append("")
        out.append("$$$$")
        return "\n".join(out) + "\n"


def kekulize(mol):
    """Turns a perfect matching of the carbon skeleton into double bonds
    (backtracking; the graphs here have many matchings). Leaves the bonds
    single when there is none."""
    n = len(mol.atoms)
    adj = [[] for _ in range(n + 1)]
    for k, (a, b, _) in enumerate(mol.bonds):
        adj[a].append((b, k))
        adj[b].append((a, k))
    mate = [0] * (n + 1)
    chosen = []
    sys.setrecursionlimit(10000)

    def solve():
        v = next((i for i in range(1, n + 1) if mate[i] == 0), 0)
        if v == 0:
            return True
        for w, k in adj[v]:
            if mate[w] == 0:
                mate[v], mate[w] = w, v
                chosen.append(k)
                if solve():
                    return True
                chosen.pop()
                mate[v] = mate[w] = 0
        return False

    if solve():
        for k in chosen:
            a, b, _ = mol.bonds[k]
            mol.bonds[k] = (a, b, 2)
    return mol


def fullerene():
    """Truncated icosahedron: one atom per directed edge of an icosahedron."""
    p = (1 + 5 ** 0.5) / 2
    v = []
    for s1 in (-1, 1):
        for s2 in (-1, 1):
            v += [(0, s1, s2 * p), (s1, s2 * p, 0), (s2 * p, 0, s1)]

    def adj(a, b):
        return a != b and abs(sum((v[a][c] - v[b][c]) ** 2 for c in range(3)) - 4) < 1e-9

    m = Mol("fullerene C60")
    ids = {}
    for a in range(12):
        for b in range(12):
            if adj(a, b):
                x = [v[a][c] * 2 / 3 + v[b][c] / 3 for c in range(3)]
                ids[(a, b)] = m.atom("C", x[0], x[1])
    edges = set()
    for (a, b), x in ids.items():
        y = ids[(b, a)]
        edges.add((min(x, y), max(x, y)))
        for c in range(12):
            if adj(a, c) and adj(b, c):
                z = ids[(a, c)]
                edges.add((min(x, z), max(x, z)))
    for a, b in sorted(edges):
        m.bond(a, b)
    assert len(m.atoms) == 60 and len(m.bonds) == 90
    return kekulize(m)


def dodecahedrane():
    """C20H20: the dodecahedron as a saturated cage."""
    m = Mol("dodecahedrane C20H20")
    for i in range(20):
        m.atom("C", math.cos(i), math.sin(i))
    # Standard dodecahedron: outer 5-ring, 5 spokes, 10-ring, 5 spokes, inner 5-ring.
    for i in range(5):
        m.bond(1 + i, 1 + (i + 1) % 5)
        m.bond(1 + i, 6 + 2 * i)
        m.bond(16 + i, 16 + (i + 1) % 5)
        m.bond(16 + i, 7 + 2 * i)
    for i in range(10):
        m.bond(6 + i, 6 + (i + 1) % 10)
    assert len(m.bonds) == 30
    return m


def ladder(k):
    """k fused cyclobutanes (a polyladderane)."""
    m = Mol("ladder %d squares" % k)
    top = [m.atom("C", i, 1) for i in range(k + 1)]
    bot = [m.atom("C", i, 0) for i in range(k + 1)]
    for i in range(k + 1):
        m.bond(top[i], bot[i])
        if i < k:
            m.bond(top[i], top[i + 1])
            m.bond(bot[i], bot[i + 1])
    return m


def sheet(rows, cols, aromatic=True):
    """A parallelogram of rows x cols fused benzene rings (a graphene patch):
    hexagon centres on a lattice, corners shared by rounding their positions."""
    m = Mol("sheet %dx%d rings%s" % (rows, cols, "" if aromatic else " saturated"))
    idx = {}
    edges = set()
    for r in range(rows):
        for c in range(cols):
            cx, cy = math.sqrt(3) * (c + 0.5 * r), 1.5 * r
            ring = []
            for t in range(6):
                ang = math.pi / 6 + t * math.pi / 3
                key = (round(cx + math.cos(ang), 3), round(cy + math.sin(ang), 3))
                if key not in idx:
                    idx[key] = m.atom("C", key[0], key[1])
                ring.append(idx[key])
            for i in range(6):
                a, b = ring[i], ring[(i + 1) % 6]
                edges.add((min(a, b), max(a, b)))
    for a, b in sorted(edges):
        m.bond(a, b)
    return kekulize(m) if aromatic else m


def polyphenyl(k):
    """k benzene rings joined para by single bonds."""
    m = Mol("polyphenyl %d rings" % k)
    prev = 0
    for r in range(k):
        ring = [m.atom("C", 3 * r + math.cos(t * math.pi / 3), math.sin(t * math.pi / 3)) for t in range(6)]
        for i in range(6):
            m.bond(ring[i], ring[(i + 1) % 6], 2 if i % 2 == 0 else 1)
        if prev:
            m.bond(prev, ring[0])
        prev = ring[3]
    return m


def random_cage(n, degree, seed):
    """A connected random graph of n carbons, every atom with `degree`
    carbon neighbours (no hydrogens left for degree 4)."""
    rng = random.Random(seed)
    while True:
        stubs = [v for v in range(1, n + 1) for _ in range(degree)]
        rng.shuffle(stubs)
        edges = set()
        ok = True
        for i in range(0, len(stubs), 2):
            a, b = stubs[i], stubs[i + 1]
            if a == b or (min(a, b), max(a, b)) in edges:
                ok = False
                break
            edges.add((min(a, b), max(a, b)))
        if not ok:
            continue
        adj = {v: set() for v in range(1, n + 1)}
        for a, b in edges:
            adj[a].add(b)
            adj[b].add(a)
        seen, todo = {1}, [1]
        while todo:
            for w in adj[todo.pop()]:
                if w not in seen:
                    seen.add(w)
                    todo.append(w)
        if len(seen) == n:
            break
    m = Mol("random cage %d atoms degree %d" % (n, degree))
    for i in range(n):
        m.atom("C", math.cos(i), math.sin(i))
    for a, b in sorted(edges):
        m.bond(a, b)
    return m


def chain(n):
    m = Mol("chain C%d" % n)
    for i in range(n):
        m.atom("C", i, 0)
    for i in range(1, n):
        m.bond(i, i + 1)
    return m


def star(centre, ligand, k, name):
    """One centre atom with k ligand atoms."""
    m = Mol(name)
    c = m.atom(centre)
    for i in range(k):
        a = m.atom(ligand, math.cos(2 * math.pi * i / k), math.sin(2 * math.pi * i / k))
        m.bond(c, a)
    return m


def sandwich(metal, ring, name):
    """A metal bonded to every carbon of two rings of `ring` atoms (ferrocene
    drawn with ten metal bonds, dibenzenechromium with twelve)."""
    m = Mol(name)
    fe = m.atom(metal)
    for layer in range(2):
        atoms = [m.atom("C", math.cos(2 * math.pi * i / ring), math.sin(2 * math.pi * i / ring)) for i in range(ring)]
        for i in range(ring):
            m.bond(atoms[i], atoms[(i + 1) % ring], 4)
            m.bond(fe, atoms[i])
    return m


def heptamethyl_rhenium():
    """Re with seven carbon neighbours: the neighbour limit of the search."""
    m = star("Re", "C", 7, "Re(CH3)7 seven neighbours")
    return m


def acene_hex(k):
    """k linearly fused hexagons (naphthalene k=2, anthracene k=3, ...)."""
    m = Mol("acene %d rings" % k)
    top = [m.atom("C", i, 1) for i in range(2 * k + 1)]
    bot = [m.atom("C", i, 0) for i in range(2 * k + 1)]
    for i in range(2 * k):
        m.bond(top[i], top[i + 1])
        m.bond(bot[i], bot[i + 1])
    for i in range(0, 2 * k + 1, 2):
        m.bond(top[i], bot[i])
    # Each ring is top[2j..2j+2] + bot[2j..2j+2]: 6 atoms, 6 bonds. Hexagons.
    return kekulize(m)


def polyproline(k):
    """A peptide of k prolines: every ring lies in the backbone, so the
    number of simple paths doubles with each residue."""
    m = Mol("polyproline %d residues" % k)
    prev_c = 0
    for r in range(k):
        n = m.atom("N", 4 * r, 0)
        ca = m.atom("C", 4 * r + 1, 0)
        cb = m.atom("C", 4 * r + 1, 1)
        cg = m.atom("C", 4 * r + 0.5, 1.5)
        cd = m.atom("C", 4 * r, 1)
        c = m.atom("C", 4 * r + 2, 0)
        o = m.atom("O", 4 * r + 2, -1)
        for a, b in ((n, ca), (ca, cb), (cb, cg), (cg, cd), (cd, n), (ca, c)):
            m.bond(a, b)
        m.bond(c, o, 2)
        if prev_c:
            m.bond(prev_c, n)
        prev_c = c
    m.bond(prev_c, m.atom("O", 4 * k, 0))
    return m


def dendrimer(generations):
    """A tree of quaternary carbons: the centre and every inner atom carry
    four carbon neighbours."""
    m = Mol("dendrimer %d generations" % generations)
    shell = [m.atom("C")]
    for g in range(generations):
        nxt = []
        for i, a in enumerate(shell):
            for _ in range(4 if g == 0 else 3):
                b = m.atom("C", g + 1, len(nxt))
                m.bond(a, b)
                nxt.append(b)
        shell = nxt
    return m


def cyclodextrin(k):
    """k glucose units joined 1,4 into a macrocycle (beta-cyclodextrin: 7)."""
    m = Mol("cyclodextrin %d glucose units" % k)
    units = []
    for u in range(k):
        c = [m.atom("C", 3 * u + i, 0) for i in range(6)]  # C1..C6
        o5 = m.atom("O", 3 * u, 1)
        for a, b in ((c[0], c[1]), (c[1], c[2]), (c[2], c[3]), (c[3], c[4]), (c[4], o5), (o5, c[0]),
                     (c[4], c[5])):
            m.bond(a, b)
        for carbon in (c[1], c[2], c[5]):  # OH on C2, C3, C6
            m.bond(carbon, m.atom("O", 3 * u, 2))
        units.append(c)
    for u in range(k):
        link = m.atom("O", 3 * u, -1)  # O4 of unit u+1 joins C1 of unit u
        m.bond(units[u][0], link)
        m.bond(link, units[(u + 1) % k][3])
    return m


CASES = [
    ("fullerene", fullerene),
    ("dodecahedrane", dodecahedrane),
    ("acene10", lambda: acene_hex(10)),
    ("acene15", lambda: acene_hex(15)),
    ("acene16", lambda: acene_hex(16)),
    ("acene40", lambda: acene_hex(40)),
    ("ladder15", lambda: ladder(15)),
    ("ladder16", lambda: ladder(16)),
    ("ladder200", lambda: ladder(200)),
    ("sheet4x4", lambda: sheet(4, 4)),
    ("sheet8x8", lambda: sheet(8, 8)),
    ("sheet12x12", lambda: sheet(12, 12, aromatic=False)),
    ("polyphenyl100", lambda: polyphenyl(100)),
    ("polyphenyl140", lambda: polyphenyl(140)),
    ("cage24", lambda: random_cage(24, 3, 7)),
    ("cage40d4", lambda: random_cage(40, 4, 11)),
    ("cage120", lambda: random_cage(120, 3, 5)),
    ("polyphenyl19", lambda: polyphenyl(19)),
    ("polyphenyl20", lambda: polyphenyl(20)),
    ("polyproline12", lambda: polyproline(12)),
    ("polyproline30", lambda: polyproline(30)),
    ("cyclodextrin7", lambda: cyclodextrin(7)),
    ("dendrimer5", lambda: dendrimer(5)),
    ("chain999", lambda: chain(999)),
    ("rhenium7", heptamethyl_rhenium),
    ("rhenium7F", lambda: star("Re", "F", 7, "ReF7 seven neighbours")),
    ("iodine7", lambda: star("I", "F", 7, "IF7 seven neighbours")),
    ("uranium8", lambda: star("U", "F", 8, "UF8 eight neighbours")),
    ("osmium9", lambda: star("Os", "C", 9, "Os(CH3)9 nine neighbours")),
    ("ferrocene", lambda: sandwich("Fe", 5, "ferrocene ten metal bonds")),
    ("chromocene12", lambda: sandwich("Cr", 6, "dibenzenechromium twelve metal bonds")),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "tests", "data", "hard")
    os.makedirs(out, exist_ok=True)
    print("case\tatoms\tbonds\trings")
    for key, make in CASES:
        m = make()
        text = m.sdf()
        with open(os.path.join(out, key + ".sdf"), "w") as f:
            f.write(text)
        print("%s\t%d\t%d\t%d" % (key, len(m.atoms), len(m.bonds), m.ring_count()))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the three query-molecule libraries of data/Global (substru.sdf,
acids.sdf, bases.sdf) as V2000 SD files from the line notation below.

Notation (a small SMILES-like language, no lowercase atoms):
  atoms   C N O S P F Cl Br I B Si Se Na K Li Ca and the query symbols
          A (any atom, generic), Ap (non-aromatic, generic), Ao (aromatic,
          generic), Cc (any carbon, generic), Cp (non-aromatic carbon, generic),
          R (any atom, used up), X (halogen, used up);
          [SymHn] gives the hydrogen count n (matched exactly); [Sym] means
          no hydrogens; a bare symbol leaves hydrogens unchecked.
  bonds   - single (default), = double, # triple, : aromatic
  ( ) branches, digits ring closures.
Hydrogen counts go to the atom block's hydrogen field (count + 1), never as
explicit hydrogen atoms. Usage: python3 bench/make_libraries.py [outdir]
"""
import os
import re
import sys

SYMBOLS = ['Cl', 'Br', 'Cc', 'Cp', 'Ap', 'Ao', 'Si', 'Se', 'Sn', 'Hg', 'As',
           'Na', 'Li', 'Ca', 'C', 'N', 'O', 'S', 'P', 'F', 'I', 'B', 'K', 'A',
           'R', 'X']
BOND = {'-': 1, '=': 2, '#': 3, ':': 4}
# Elements the reader checks for valence, with their default valences.
VALENCE = {'C': 4, 'N': 3, 'O': 2, 'F': 1, 'Cl': 1, 'Br': 1, 'I': 1, 'B': 3,
           'Si': 4, 'P': 5, 'S': 6, 'Se': 4, 'As': 3}


def parse(text):
    atoms, bonds = [], []  # atoms: [symbol, hcount or None]
    stack, rings = [], {}
    prev, pending = None, 1
    i = 0
    while i < len(text):
        ch = text[i]
        if ch in BOND:
            pending = BOND[ch]
            i += 1
        elif ch == '(':
            stack.append(prev)
            i += 1
        elif ch == ')':
            prev = stack.pop()
            i += 1
        elif ch.isdigit():
            if ch in rings:
                other, btype = rings.pop(ch)
                bonds.append((other, prev, max(btype, pending)))
            else:
                rings[ch] = (prev, pending)
            pending = 1
            i += 1
        else:
            if ch == '[':
                m = re.match(r'\[([A-Z][a-z]?)(H(\d?))?\]', text[i:])
                if not m:
                    raise ValueError('bad bracket atom in ' + text)
                sym = m.group(1)
                h = 0 if m.group(2) is None else int(m.group(3) or '1')
                i += len(m.group(0))
            else:
                sym = next((s for s in SYMBOLS if text.startswith(s, i)), None)
                if sym is None:
                    raise ValueError('bad atom at %d in %s' % (i, text))
                h = None
                i += len(sym)
            atoms.append([sym, h])
            idx = len(atoms)
            if prev is not None:
                bonds.append((prev, idx, pending))
            prev, pending = idx, 1
    if rings or stack:
        raise ValueError('unclosed ring or branch in ' + text)
    return atoms, bonds


def check(name, atoms, bonds):
    """The reader's own checks: valences (N-oxide N counts as 5, S and P as
    their highest) and one fragment."""
    total = [0.0] * (len(atoms) + 1)
    adj = {k: set() for k in range(1, len(atoms) + 1)}
    for a, b, t in bonds:
        v = 1.5 if t == 4 else t
        total[a] += v
        total[b] += v
        adj[a].add(b)
        adj[b].add(a)
    for k, (sym, h) in enumerate(atoms, 1):
        if sym in VALENCE:
            val = VALENCE[sym]
            if sym == 'N' and any(atoms[n - 1][0] == 'O' and t == 2
                                  for a, b, t in bonds for n in (a, b)
                                  if k in (a, b) and n != k):
                val = 5
            if int(total[k]) > val:
                raise ValueError('%s: valence of atom %d (%s)' % (name, k, sym))
        if len(adj[k]) > 7:
            raise ValueError('%s: atom %d has more than 7 neighbours' % (name, k))
    seen, todo = {1}, [1]
    while todo:
        for n in adj[todo.pop()]:
            if n not in seen:
                seen.add(n)
                todo.append(n)
    if len(seen) != len(atoms):
        raise ValueError(name + ': more than one fragment')


def molblock(name, text):
    atoms, bonds = parse(text)
    check(name, atoms, bonds)
    lines = [name[:99], '  OrvaneQ          2D', '']
    lines.append('%3d%3d  0  0  0  0  0  0  0  0999 V2000' % (len(atoms), len(bonds)))
    for k, (sym, h) in enumerate(atoms):
        hfield = 0 if h is None else h + 1
        lines.append('%10.4f%10.4f%10.4f %-3s 0  0  0%3d  0  0  0  0  0  0  0  0'
                     % (1.5 * k, 0.0, 0.0, sym, hfield))
    for a, b, t in bonds:
        lines.append('%3d%3d%3d  0' % (a, b, t))
    lines.append('M  END')
    lines.append('$$$$')
    return '\n'.join(lines) + '\n'


# ---------------------------------------------------------------------------
# Substructure descriptor library: groups and environments that move log Kow.
# Entries overlap on purpose where a group is a special case of another; the
# regression sorts out the combination.
SUBSTRU = [
    # Carbon types (hydrogen count and drawn neighbours fix the hybridisation)
    ('methyl on non-aromatic carbon', '[CH3]Cp'),
    ('methyl on aromatic atom', '[CH3]Ao'),
    ('methyl on nitrogen', '[CH3]N'),
    ('methyl on oxygen', '[CH3]O'),
    ('methyl on sulfur', '[CH3]S'),
    ('methylene between two non-aromatic carbons', '[CH2](Cp)Cp'),
    ('benzylic methylene', '[CH2](Ao)Cp'),
    ('methylene on nitrogen', '[CH2](Cc)N'),
    ('methylene on oxygen', '[CH2](Cc)O'),
    ('methylene on sulfur', '[CH2](Cc)S'),
    ('tertiary sp3 CH', '[CH](Cp)(Cp)Cp'),
    ('quaternary sp3 carbon', '[C](Cp)(Cp)(Cp)Cp'),
    ('sp3 CH bearing a heteroatom', '[CH](Cc)(Cc)[O]'),
    ('terminal vinyl CH2', '[CH2]=Cc'),
    ('non-aromatic C=C', 'C=C'),
    ('conjugated diene C=C-C=C', 'C=CC=C'),
    ('C=C conjugated with aromatic ring', 'Cc=Cc[C](:A):A'),
    ('alkyne C#C', 'C#C'),
    ('terminal alkyne CH', '[CH]#Cc'),
    # (no entry for every aromatic carbon bearing carbon: the path counts and the
    # methyl, benzylic and fusion entries carry it, and cross-validation is
    # better without it)
    ('aromatic carbon bearing heteroatom', '[C](:A)(:A)-[O]'),
    ('aromatic carbon bearing nitrogen', '[C](:A)(:A)-N'),
    ('aromatic fusion carbon', '[C](:A)(:A):A'),
    ('aryl-aryl bond', '[C](:A)(:A)-[C](:A):A'),
    ('benzene ring', 'C1:C:C:C:C:C:1'),
    ('saturated six-membered carbocycle', 'C1CCCCC1'),
    ('saturated five-membered carbocycle', 'C1CCCC1'),
    ('cyclopropane ring', 'C1CC1'),
    # Halogens
    ('fluorine on non-aromatic carbon', 'FCp'),
    ('chlorine on non-aromatic carbon', 'ClCp'),
    ('bromine on non-aromatic carbon', 'BrCp'),
    ('iodine on non-aromatic carbon', 'ICp'),
    ('fluorine on aromatic atom', 'FAo'),
    ('chlorine on aromatic atom', 'ClAo'),
    ('bromine on aromatic atom', 'BrAo'),
    ('iodine on aromatic atom', 'IAo'),
    ('trifluoromethyl', '[C](F)(F)F'),
    ('trichloromethyl', '[C](Cl)(Cl)Cl'),
    ('dihalomethylene CHX2', '[CH](X)X'),
    ('halogen on vinyl carbon', 'XCc=Cc'),
    ('benzylic halide', 'X[CcH2]Ao'),
    ('trifluoromethyl on aromatic ring', 'Ao[C](F)(F)F'),
    # Hydrogen-bond donors and acceptors as atoms (no entry for every OH: the
    # alcohol, phenol, enol and acid entries below count them by kind, and
    # repeated cross-validation is better without the sum)
    ('oxygen without hydrogen', '[O]'),
    ('NH2 group', '[NH2]'),
    ('NH group', '[NH]'),
    ('sulfur without hydrogen', '[S]'),
    # Alcohols, phenols, ethers
    ('primary alcohol', '[OH][CcH2]A'),
    ('secondary alcohol', '[OH][CcH](A)A'),
    ('tertiary alcohol', '[OH][Cc](A)(A)A'),
    ('phenol OH', '[OH]Ao'),
    ('enol OH', '[OH]Cc=Cc'),
    ('dialkyl ether oxygen', '[O](Cp)Cp'),
    ('alkyl aryl ether oxygen', '[O](Ao)Cp'),
    ('methoxy on aromatic ring', '[CH3][O]Ao'),
    ('epoxide', '[O]1CcCc1'),
    ('acetal or carbonate carbon O-C-O', 'O-Cc-O'),
    ('methylenedioxy on aromatic ring', '[O]1[CH2][O]Ao:Ao1'),
    ('saturated six-membered ring with oxygen', '[O]1CpCpCpCpCp1'),
    ('saturated five-membered ring with oxygen', '[O]1CpCpCpCp1'),
    # Carbonyl compounds
    ('aldehyde', '[CH](=O)Cc'),
    ('ketone', '[C](=O)(Cc)Cc'),
    ('aryl ketone', '[C](=O)(Ao)Cc'),
    ('alpha,beta-unsaturated carbonyl', 'O=CCc=Cc'),
    ('carboxylic acid', '[C](=O)[OH]'),
    ('aromatic carboxylic acid', '[C](=O)([OH])Ao'),
    ('ester', '[C](=O)(Cc)[O]Cc'),
    ('aryl ester (phenyl ester)', '[C](=O)[O]Ao'),
    ('formate ester', '[CH](=O)[O]Cc'),
    ('lactone, five-membered', '[C]1(=O)[O]CcCcCc1'),
    ('lactone, six-membered', '[C]1(=O)[O]CcCcCcCc1'),
    ('carbonate', '[O]C(=O)[O]'),
    ('carbonyl oxygen', 'O=C'),
    # Amides, lactams, carbamates, ureas, imides
    ('secondary amide', '[C](=O)(Cc)[NH]Cc'),
    ('tertiary amide', '[C](=O)(Cc)[N](Cc)Cc'),
    ('anilide C(=O)NH-aryl', '[C](=O)[NH]Ao'),
    ('formamide', '[CH](=O)N'),
    ('aryl carboxamide', '[C](=O)(Ao)N'),
    ('beta-lactam', '[C]1(=O)NCcCc1'),
    ('gamma-lactam', '[C]1(=O)NCcCcCc1'),
    ('delta-lactam', '[C]1(=O)NCcCcCcCc1'),
    ('carbamate', 'Cc[O]C(=O)N'),
    ('N-aryl carbamate', 'Cc[O]C(=O)[NH]Ao'),
    ('N-methyl carbamate', 'Ao[O]C(=O)[NH][CH3]'),
    ('urea', '[C](=O)(N)N'),
    ('N,N-dimethyl urea', '[C](=O)(N)[N]([CH3])[CH3]'),
    ('imide', 'C(=O)NC(=O)'),
    ('cyclic imide, five-membered', '[C]1(=O)N[C](=O)CcCc1'),
    ('barbiturate or uracil ring', '[C]1(=O)N[C](=O)NCcCc1'),
    ('hydantoin ring', '[C]1(=O)N[C](=O)NCc1'),
    ('amide nitrogen on aromatic ring bearing ortho substituent', '[NH](C=O)Ao:Ao-R'),
    # Amines
    ('primary aliphatic amine', '[NH2]Cp'),
    ('secondary aliphatic amine', '[NH](Cp)Cp'),
    ('tertiary aliphatic amine', '[N](Cp)(Cp)Cp'),
    ('primary aromatic amine', '[NH2]Ao'),
    ('secondary aryl alkyl amine', '[NH](Ao)Cp'),
    ('tertiary aryl dialkyl amine', '[N](Ao)(Cp)Cp'),
    ('diarylamine', '[NH](Ao)Ao'),
    ('primary amine on sp3 CH2', '[NH2][CcH2]A'),
    ('piperidine or piperazine ring', '[N]1[CH2][CH2]A[CH2][CH2]1'),
    ('morpholine ring', 'N1[CH2][CH2][O][CH2][CH2]1'),
    ('saturated five-membered ring with nitrogen', 'N1CpCpCpCp1'),
    ('amidine', '[C](=N)(Cc)N'),
    ('guanidine', '[C](=N)(N)N'),
    ('imine C=N (non-aromatic)', 'C=N'),
    ('oxime', 'C=N[OH]'),
    ('oxime ether', 'C=N[O]Cc'),
    # Aromatic nitrogen
    ('pyridine-type nitrogen in six-membered aromatic ring', '[N]1:A:A:A:A:A:1'),
    ('pyrimidine ring', '[N]1:A:[N]:A:A:A:1'),
    ('pyrazine ring', '[N]1:A:A:[N]:A:A:1'),
    ('pyridazine ring', '[N]1:[N]:A:A:A:A:1'),
    ('triazine ring', '[N]1:A:[N]:A:[N]:A:1'),
    ('aromatic NH in five-membered ring', '[NH]1:A:A:A:A:1'),
    ('aromatic N without H in five-membered ring', '[N]1:A:A:A:A:1'),
    ('N-substituted pyrrole-type nitrogen', 'A-N1-A=A-A=A1'),
    ('imidazole-type ring N-C-N', '[N]1:C:N:A:A:1'),
    ('pyrazole-type ring N-N', '[N]1:N:A:A:A:1'),
    ('triazole-type ring', '[N]1:N:A:N:A:1'),
    ('1,2,4-triazole ring', '[N]1:[N]:C:[N]:C:1'),
    ('tetrazole ring', '[N]1:[N]:[N]:A:A:1'),
    ('amino on pyridine-type ring next to nitrogen', 'N-[C]1:[N]:A:A:A:A:1'),
    ('oxo on six-membered ring with nitrogen (pyridone, pyrimidinone)', 'O=[C]1NC=CC=C1'),
    ('2-pyridone-type NH-C=O in ring', 'O=[C]1[NH]AAAA1'),
    ('quinoline-type fused pyridine', '[N]1:C:C:C:C2:C:C:C:C:C:1:2'),
    ('indole-type fused pyrrole', '[NH]1:C:C:C2:C:C:C:C:C:1:2'),
    # Oxygen and sulfur heteroaromatics
    ('thiophene-type sulfur', '[S]1A=AA=A1'),
    ('oxazole or isoxazole ring', '[O]1[N]=AA=A1'),
    ('thiazole ring', '[S]1A=[N]A=A1'),
    ('benzofuran or benzoxazole ring', '[O]1A=AC2=CC=CC=C12'),
    # Nitro, nitrile, azo, hydrazine, N-oxide and relatives
    ('aromatic nitro', 'Ao[N](=O)=O'),
    ('aliphatic nitro', 'Cp[N](=O)=O'),
    ('nitrate ester', '[O][N](=O)=O'),
    ('aromatic N-oxide', 'O=[N]1:A:A:A:A:A:1'),
    ('N-nitroso amine', 'Cc[N](Cc)[N]=O'),
    ('nitrile', 'N#[C]Cc'),
    ('aromatic nitrile', 'N#[C]Ao'),
    ('azo N=N', '[N]=[N]'),
    ('hydrazine N-N (non-aromatic)', 'N-N'),
    ('hydrazone C=N-N', 'C=[N]N'),
    ('cyanamide or cyanoimine N-C#N', 'N[C]#N'),
    ('nitroimine or nitroamine N-NO2', 'N[N](=O)=O'),
    ('isocyanate or isothiocyanate', 'N=C=A'),
    # Sulfur
    ('thiol', '[SH]Cc'),
    ('dialkyl sulfide', '[S](Cp)Cp'),
    ('aryl sulfide', '[S](Ao)Cc'),
    ('disulfide', 'S-S'),
    ('sulfoxide or sulfone (S=O between two carbons)', 'Cc[S](=O)Cc'),
    ('sulfone', 'Cc[S](=O)(=O)Cc'),
    ('sulfonamide', '[S](=O)(=O)N'),
    ('primary sulfonamide', '[S](=O)(=O)[NH2]'),
    ('aryl sulfonyl', '[S](=O)(=O)Ao'),
    ('sulfonic acid or sulfate', '[S](=O)(=O)[OH]'),
    ('sulfonate or sulfate ester', '[S](=O)(=O)[O]Cc'),
    ('thiocarbonyl C=S', 'C=S'),
    ('thioamide or thiourea', 'N[C]=S'),
    ('dithiocarbamate', 'N[C](=S)S'),
    ('thioester or thiocarbamate S-C=O', 'S[C]=O'),
    ('sulfonylurea', '[S](=O)(=O)[NH]C(=O)N'),
    # Phosphorus
    ('phosphate P(=O)(O)(O)O', '[P](=O)(O)(O)O'),
    ('thiophosphate P(=S)(O)(O)O', '[P](=S)(O)(O)O'),
    ('dithiophosphate P(=S)(O)(O)S', '[P](=S)(O)(O)S'),
    ('phosphorothiolate P(=O)(O)(O)S', '[P](=O)(O)(O)S'),
    ('phosphonate P(=O)(O)(O)C', '[P](=O)(O)(O)C'),
    ('phosphoramide P(=O)N', '[P](=O)N'),
    ('thiophosphoramide P(=S)N', '[P](=S)N'),
    ('phosphine oxide or phosphinate P(=O)(C)C', '[P](=O)(C)C'),
    ('phosphate aryl ester O', 'P[O]Ao'),
    ('trivalent phosphorus', '[P](Cc)(Cc)Cc'),
    # Salts drawn with a covalent metal-oxygen bond: the group is ionised
    ('sodium atom', 'Na'),
    ('potassium atom', 'K'),
    ('carboxylate sodium salt', 'C(=O)[O][Na]'),
    ('sulfonate sodium salt', '[S](=O)(=O)[O][Na]'),
    # Proximity: groups on the same or neighbouring carbons
    ('two halogens on one carbon', 'XCcX'),
    ('halogens on neighbouring carbons', 'XCpCpX'),
    ('alpha-halo carbonyl', 'XCcC=O'),
    ('halogen beta to oxygen', 'XCpCp[O]'),
    ('1,2-diol', '[OH]CpCp[OH]'),
    ('1,3-diol', '[OH]CpCpCp[OH]'),
    ('alpha-hydroxy carbonyl', '[OH]CpC=O'),
    ('beta-hydroxy carbonyl', '[OH]CpCpC=O'),
    ('1,2-amino alcohol', '[OH]CpCpN'),
    ('1,2-diamine', 'NCpCpN'),
    ('two carbonyls on neighbouring carbons', 'O=CC=O'),
    ('1,3-dicarbonyl', 'O=CCpC=O'),
    ('alpha-amino acid', 'NCcC(=O)[OH]'),
    ('alpha-amino amide', 'NCcC(=O)N'),
    # Amino acids and peptides with free ends are zwitterions in water
    ('amino acid NH2 on alpha carbon', '[NH2]CcC(=O)[OH]'),
    ('beta-amino acid', 'NCcCcC(=O)[OH]'),
    ('gamma-amino acid', 'NCcCcCcC(=O)[OH]'),
    ('delta-amino acid', 'NCcCcCcCcC(=O)[OH]'),
    ('epsilon-amino acid', 'NCcCcCcCcCcC(=O)[OH]'),
    ('dipeptide with free ends', '[NH2]CcC(=O)NCcC(=O)[OH]'),
    ('tripeptide with free ends', '[NH2]CcC(=O)NCcC(=O)NCcC(=O)[OH]'),
    ('nitrogen and oxygen on one sp3 carbon', 'N[CcH2]O'),
    ('carbonyl on aromatic ring', 'C(=O)Ao'),
    ('ortho-disubstituted aromatic pair (any substituents)', 'R-Ao:Ao-R'),
    # Ortho pairs on rings, intramolecular hydrogen bonds
    ('ortho dihalo aromatic', 'XAo:AoX'),
    ('ortho halo phenol', '[OH]Ao:AoX'),
    ('ortho hydroxy carbonyl (salicyl-type hydrogen bond)', '[OH]Ao:AoC=O'),
    ('ortho hydroxy nitro (hydrogen bond)', '[OH]Ao:Ao[N](=O)=O'),
    ('ortho amino carbonyl (hydrogen bond)', '[NH2]Ao:AoC=O'),
    ('ortho amino nitro', '[NH2]Ao:Ao[N](=O)=O'),
    ('ortho NH-carbonyl next to ring nitrogen', 'O=C[NH]Ao:[N]'),
    ('ortho methoxy pair', '[CH3][O]Ao:Ao[O][CH3]'),
    ('ortho pair of carbon substituents', 'C-Ao:Ao-C'),
    ('hydroxy next to ring nitrogen (hydroxypyridine)', '[OH]Ao:[N]'),
    ('amino next to aromatic ring nitrogen (any amino)', 'N-Ao:[N]'),
    ('halogen next to ring nitrogen', 'XAo:[N]'),
    ('enol hydrogen bond O=C-C=C-OH', '[OH]Cc=CcC=O'),
    ('intramolecular NH...O=C through six atoms', '[NH]Cc=CcC=O'),
    ('para pair of electron donor and acceptor', '[N]Ao1:Ao:Ao:Ao(:Ao:Ao1)[N](=O)=O'),
    # Atom environments and neighbour effects that a linear sum of the groups
    # above misses (chosen by their effect on the estimates of a validation set)
    ('aromatic carbon', 'C(:A):A'),
    ('aromatic CH next to aromatic nitrogen', '[CH](:[N]):A'),
    ('hexamethylene chain', '[CH2][CH2][CH2][CH2][CH2][CH2]'),
    ('methylene on triple-bonded carbon', '[CH2]C#A'),
    ('methyl on carbonyl carbon', '[CH3]C=O'),
    ('carboxylic ester, any', 'C(=O)[O]C'),
    ('primary amine on carbon next to carbonyl', 'C(=O)Cp[NH2]'),
    ('oxygen para to halogen on aromatic ring', 'OAo:Ao:Ao:AoX'),
    ('n-butyl end', '[CH3][CH2][CH2][CH2]'),
    ('sulfur on aromatic carbon', '[C](:A)(:A)-S'),
    ('N,N-dimethyl aryl amine', '[N]([CH3])([CH3])Ao'),
    ('ester carbonyl on vinyl carbon', '[C](=Cc)-C(=O)[O]Cc'),
    ('methylene next to carbonyl', '[CH2](Cp)C=O'),
    ('aromatic ring fused to a non-aromatic ring', 'Cp[C](:A):[C](:A)Cp'),
    ('1,4-diol', '[OH]CpCpCpCp[OH]'),
    ('enone C(=O)C=C', '[C](=O)C=C'),
    ('oxygen two carbons from a nitrile', 'OCpCpC#N'),
    ('nitrogen and sulfur on one carbon', 'NCpS'),
    ('sulfur on aromatic carbon next to ring nitrogen', '[C](:[N])(:A)-S'),
    ('sulfonyl group, any', 'S(=O)=O'),
    ('amino and NH on neighbouring aromatic atoms', 'NAo:Ao[NH]'),
    ('sulfur meta to carbonyl on aromatic ring', 'SAo:Ao:AoC(=O)'),
    ('ether oxygen on aromatic carbon next to ring nitrogen', '[C](:[N])(:A)-[O]Cc'),
    ('dialkylamino on aromatic carbon next to ring nitrogen', '[C](:[N])(:A)-[N](Cc)Cc'),
    ('nitrogen meta to halogen on aromatic ring', 'NAo:Ao:AoX'),
    ('decalin-type fused saturated rings', 'C1CCC2CCCCC2C1'),
    ('hydroxy and NH on neighbouring aromatic atoms', '[OH]Ao:Ao[NH]'),
    ('oxygen three carbons from sulfur', 'OCpCpCpS'),
    ('methylene between carbonyl and nitrogen', '[CH2](C=O)N'),
    ('1,4-dicarbonyl', 'C(=O)CpCpC(=O)'),
    ('carbon without hydrogen bearing sulfur', '[C](Cp)S'),
    ('nitrogen meta to carbonyl on aromatic ring', 'NAo:Ao:AoC(=O)'),
    ('iodine on sulfur (isothiouronium iodide drawn with a covalent bond)', 'IS'),
    ('NH between non-aromatic carbon and nitrogen', '[NH](Cp)N'),
    ('nitrogen without hydrogen on non-aromatic carbon and sulfur', '[N](Cp)S'),
    ('NH between aromatic atom and vinyl carbon', '[NH](Ao)Cc=Cc'),
    ('enol OH with nitrogen on the other alkene carbon', '[OH]Cc=Cc[N]'),
    ('two ether oxygens three carbons apart', 'Cc[O]CpCpCp[O]Cc'),
    ('allylic CH bearing nitrogen', '[CH](N)Cc=Cc'),
    ('carbon without hydrogen between two alkene carbons', '[C](Cc=Cc)Cc=Cc'),
    ('carbon without hydrogen next to a carbonyl', '[C](Cp)C=O'),
    ('methyl on quaternary carbon', '[CH3][C](Cc)(Cc)Cc'),
    ('nitrogen without hydrogen ortho to carbonyl on aromatic ring', '[N]Ao:AoC(=O)'),
    ('halogen ortho to carbonyl on aromatic ring', 'XAo:AoC(=O)'),
    ('sulfur on aromatic ring bearing oxygen', '[S](Ao)O'),
    ('methylene between alkyl carbon and triple bond', '[CH2](Cp)C#A'),
    ('biaryl link ortho to an alkyl carbon', 'CpAo:Ao[C](:A):A'),
    ('benzylic oxygen ortho to a carbonyl', '[O]CcAo:AoC=O'),
    ('N-substituted uracil ring', '[N]1C(=O)N(C)C(=O)C=C1'),
    ('allylic methylene', '[CH2](Cp)Cc=Cc'),
    ('sulfur on imine nitrogen', '[S]N=C'),
    ('sulfur meta to hydroxyl on aromatic ring', 'SAo:Ao:Ao[OH]'),
    ('hydroxyl two carbons from NH', '[OH]CpCp[NH]'),
    ('amide carbonyl two carbons from another carbonyl', 'NC(=O)CpCpC(=O)'),
    ('carbon without hydrogen bearing two aromatic atoms', '[C](Ao)Ao'),
    ('diaryl ketone', 'O=[C](Ao)Ao'),
    ('methylene between aromatic atom and carbonyl', '[CH2](Ao)C=O'),
    ('NH2 on imine carbon (amidine, guanidine)', '[NH2]C=N'),
    ('oxygen three carbons from nitrogen', 'OCpCpCpN'),
    ('acylamino on aromatic carbon', '[C](:A)(:A)-[NH]C=O'),
    ('nitrogen without hydrogen bonded to nitrogen', '[N]N'),
    ('oxygen para to nitrogen on aromatic ring', 'OAo:Ao:Ao:AoN'),
    ('nitrogen without hydrogen on alkyl carbon and oxygen', '[N](Cp)O'),
    ('NH two carbons from NH2', '[NH]CpCp[NH2]'),
    ('two nitrogens without hydrogen two carbons apart', '[N]CpCp[N]'),
    ('halogen ortho to NH2 on aromatic ring', 'XAo:Ao[NH2]'),
    ('carbon without hydrogen bearing nitrogen and halogen', '[C](N)X'),
    ('sulfonyl meta to carbonyl on aromatic ring', 'O=S(=O)Ao:Ao:AoC(=O)'),
    # Chosen from CANDIDATES by repeated cross-validation over the training
    # and validation data together
    ('ortho NH amide carbonyl (anthranilamide-type)', '[NH]Ao:AoC(=O)'),
]

# Acid groups largely ionised near pH 7. Every entry centres on a used-up
# acidic atom, and no entry is a special case of another, so that a group is
# counted once.
ACIDS = [
    ('carboxylic acid', 'C(=O)[OH]'),
    ('sulfonic acid, sulfate or sulfamic acid', '[S](=O)(=O)[OH]'),
    ('phosphoric, phosphonic or phosphinic acid', '[P](=O)[OH]'),
    ('thiophosphoric acid', '[P](=S)[OH]'),
    ('tetrazole, 1H tautomer', '[NH]1:[N]:[N]:[N]:C:1'),
    ('tetrazole, 2H tautomer', '[N]1:[NH]:[N]:[N]:C:1'),
    ('acyl sulfonamide or sulfonylurea', '[NH](C=O)[S](=O)=O'),
    ('sulfonimide', '[NH]([S](=O)=O)[S](=O)=O'),
    ('trifluoromethanesulfonamide', '[NH][S](=O)(=O)[C](F)(F)F'),
    ('sulfonamide NH on heteroaromatic carbon next to ring nitrogen', '[NH]([S](=O)=O)[C](:[N]):A'),
    ('barbiturate NH', '[NH]1[C](=O)[C]C(=O)NC1=O'),
    ('thiobarbiturate NH', '[NH]1[C](=O)[C]C(=O)NC1=S'),
    ('vinylogous acid (enolised 1,3-dicarbonyl)', '[OH]Cc=CcC=O'),
    ('2,4-dinitrophenol', '[OH]C1:C([N](=O)=O):C:C([N](=O)=O):C:C:1'),
    ('2,4,6-trihalophenol', '[OH]C1:C(X):C:C(X):C:C:1X'),
    ('3,5-dihalo-4-hydroxybenzonitrile', '[OH]C1:C(X):C:C(C#N):C:C:1X'),
    ('N-acyl cyanamide or acyl urea with NH between two carbonyl-like sulfonyls', '[NH](C#N)[S](=O)=O'),
]

# Basic groups largely protonated near pH 7: amines whose neighbours are all
# sp3 carbons (hydrogen count plus drawn neighbours fix the hybridisation),
# amidines, guanidines, non-fused imidazoles and 4-aminopyridines. Each basic
# nitrogen fits exactly one amine entry; the alpha carbons are generic, so
# nitrogens sharing a neighbour are each counted.
ALPHA = [('methyl', '[CcH3]'), ('CH2', '[CcH2]A'), ('CH', '[CcH](A)A'),
         ('quaternary C', '[Cc](A)(A)A')]


def amine_entries():
    out = []
    for i, (n1, p1) in enumerate(ALPHA):
        out.append(('primary aliphatic amine on %s' % n1, '[NH2]' + p1))
    for i in range(4):
        for j in range(i, 4):
            out.append(('secondary aliphatic amine on %s and %s' % (ALPHA[i][0], ALPHA[j][0]),
                        '[NH](%s)%s' % (ALPHA[i][1], ALPHA[j][1])))
    for i in range(4):
        for j in range(i, 4):
            for k in range(j, 4):
                out.append(('tertiary aliphatic amine on %s, %s and %s'
                            % (ALPHA[i][0], ALPHA[j][0], ALPHA[k][0]),
                            '[N](%s)(%s)%s' % (ALPHA[i][1], ALPHA[j][1], ALPHA[k][1])))
    return out


AMINO = [('amino', '[NH2]'), ('alkylamino', '[NH][CcH2]A'), ('sec-alkylamino', '[NH][CcH](A)A'),
         ('dimethylamino', '[N]([CcH3])[CcH3]'), ('dialkylamino', '[N]([CcH2]A)[CcH2]A')]

# Non-fused imidazoles; N1 is NH or carries an sp3 carbon (N-acyl and N-aryl
# imidazoles are weak bases), which also keeps the substituted N1 from
# standing in for the basic N3.
# Substituents on the ring carbons are carbons: a nitro, halogen or other
# acceptor on the ring leaves the imidazole a weak base.
IMIDAZOLE = [('4,5-unsubstituted', '[N]1=%s%s[CH]=[CH]1'),
             ('4-substituted', '[N]1=%s%s[CH]=[C]1-Cc'),
             ('5-substituted', '[N]1=%s%s[C](-Cc)=[CH]1')]
IMIDAZOLE_C2 = [('2-H', '[CH]'), ('2-C', '[C](-Cc)')]
IMIDAZOLE_N1 = [('H', '[NH]'), ('methyl', '[N](-[CcH3])'), ('CH2', '[N](-[CcH2]A)'),
                ('CH', '[N](-[CcH](A)A)'), ('quaternary C', '[N](-[Cc](A)(A)A)')]

# Amidines and guanidines count only when an amino nitrogen is NH2 or sits on
# an sp3 carbon (five- and six-membered rings, whose two CH2 groups are
# bonded to each other, have entries of their own): ring carbons drawn with an exocyclic imine (imino tautomers
# of aminopyrimidines, aminotriazines, adenine) are weak bases and must not
# count.
BASES = amine_entries() + [
    ('amidine with NH imino and NH2', '[C](=[NH])(Cc)[NH2]'),
    ('amidine with alkyl imino and alkylamino (open chain or larger ring)',
     '[C](=[N][CcH2]A)(Cc)[NH][CcH2]A'),
    ('amidine with alkyl imino and dialkylamino (bicyclic amidine)',
     '[C](=[N][CcH2]A)(Cc)[N]([CcH2]A)A'),
    ('2-imidazoline ring (4,5-dihydroimidazole)', '[C]1(-Cc)=[N]CcCc[NH]1'),
    ('1,4,5,6-tetrahydropyrimidine ring', '[C]1(-Cc)=[N]CcCcCc[NH]1'),
    ('guanidine with NH imino and NH2', '[C](=[NH])(N)[NH2]'),
    ('2-amino-2-imidazoline ring', '[C]1(-N)=[N]CcCc[NH]1'),
    ('2-iminoimidazolidine ring (clonidine-type)', '[C]1(=N)[NH]CcCc[NH]1'),
    ('guanidine with alkyl imino and NH2', '[C](=[N][CcH2]A)(N)[NH2]'),
    ('guanidine with alkyl imino and alkylamino (open chain or larger ring)',
     '[C](=[N][CcH2]A)(N)[NH][CcH2]A'),
] + [('imidazole %s, %s, N1 %s' % (c2name, ring, n1name), pattern % (c2, n1))
       for c2name, c2 in IMIDAZOLE_C2 for ring, pattern in IMIDAZOLE
       for n1name, n1 in IMIDAZOLE_N1] + [
    ('4-%s pyridine or quinoline ring nitrogen' % name, '[N]1:C:C:C(-%s):C:C:1' % amino)
    for name, amino in AMINO]


# Candidate groups known to matter for partitioning, tried one by one with
# bench/select_entries.py (python3 bench/make_libraries.py --candidates DIR
# writes them); those that lowered the cross-validated RMSE by more than the
# spread between repeats moved to SUBSTRU, the others stay here as a record.
CANDIDATES = [
    # Intramolecular hydrogen bonds on rings
    ('ortho hydroxy ether oxygen (guaiacol-type)', '[OH]Ao:Ao[O]Cc'),
    ('ortho hydroxy amino', '[OH]Ao:Ao[NH2]'),
    ('ortho hydroxy amide carbonyl (salicylamide-type)', '[OH]Ao:AoC(=O)N'),
    ('ortho hydroxy carboxylic acid (salicylic acid-type)', '[OH]Ao:AoC(=O)[OH]'),
    ('ortho hydroxy ester carbonyl (salicylate-type)', '[OH]Ao:AoC(=O)[O]Cc'),
    ('ortho hydroxy azo', '[OH]Ao:Ao[N]=[N]'),
    ('ortho hydroxy imine (Schiff base)', '[OH]Ao:AoC=[N]'),
    ('peri hydroxy next to ring nitrogen (8-hydroxyquinoline-type)', '[OH]C1:C:C:C:C2:C:1:[N]:C:C:C:2'),
    ('ortho alkylamino nitro', '[NH](Cc)Ao:Ao[N](=O)=O'),
    ('ortho acylamino phenol', '[OH]Ao:Ao[NH]C=O'),
    ('ortho acylamino carbonyl', 'O=C[NH]Ao:AoC=O'),
    ('phenol between two ortho substituents', '[OH]C1:C(-R):C:C:C:C:1-R'),
    ('phenol with ortho tert-alkyl group', '[OH]Ao:Ao[C](Cp)(Cp)Cp'),
    ('phenol para to nitro', '[OH]C1:C:C:C([N](=O)=O):C:C:1'),
    ('phenol para to carbonyl', '[OH]C1:C:C:C(C=O):C:C:1'),
    ('polyhalophenol, two ortho halogens', '[OH]C1:C(X):C:C:C:C:1X'),
    # Zwitterion-capable pairs
    ('amino acid with amine on ring carbon', '[N]1CcCcCcCc1C(=O)[OH]'),
    ('amino sulfonic acid', 'NCcCc[S](=O)(=O)[OH]'),
    ('aminobenzoic acid, any position', '[NH2]Ao:Ao:Ao:AoC(=O)[OH]'),
    ('pyridine carboxylic acid', '[OH]C(=O)C1:C:C:C:[N]:C:1'),
    ('amino acid six bonds apart', 'NCcCcCcCcCcCcC(=O)[OH]'),
    ('amine and carboxylic acid across an aromatic ring', 'NCcAo:Ao:Ao:AoC(=O)[OH]'),
    ('amine and carboxylic acid across an aromatic ring, para', 'NCcC1:C:C:C(C(=O)[OH]):C:C:1'),
    # Fluoro chains
    ('perfluoroethylene unit CF2-CF2', '[C](F)(F)[C](F)(F)'),
    ('perfluorobutyl unit', '[C](F)(F)[C](F)(F)[C](F)(F)[C](F)(F)'),
    ('CF2 next to CF3', '[C](F)(F)[C](F)(F)F'),
    ('perhalo carbon bearing carbonyl', '[C](X)(X)(X)C=O'),
    ('polychlorinated alkane unit', '[C](Cl)Cp[C]Cl'),
    # Long chains
    ('octamethylene chain', '[CH2][CH2][CH2][CH2][CH2][CH2][CH2][CH2]'),
    ('decamethylene chain', '[CH2][CH2][CH2][CH2][CH2][CH2][CH2][CH2][CH2][CH2]'),
    ('n-hexyl end', '[CH3][CH2][CH2][CH2][CH2][CH2]'),
    ('n-octyl end', '[CH3][CH2][CH2][CH2][CH2][CH2][CH2][CH2]'),
    ('oxyethylene repeat', '[O][CH2][CH2][O][CH2][CH2][O]'),
    ('long alkyl chain on aromatic ring', 'Ao[CH2][CH2][CH2][CH2][CH2]'),
    # Macrocycles and polycycles
    ('twelve-membered ring', 'Ap1ApApApApApApApApApApAp1'),
    ('fourteen-membered ring', 'Ap1ApApApApApApApApApApApApAp1'),
    ('sixteen-membered ring', 'Ap1ApApApApApApApApApApApApApApAp1'),
    ('steroid-type C/D hydrindane', 'C1CCC2CCCC2C1'),
    ('adamantane-type cage', 'C1C2CC3CC1CC(C2)C3'),
    ('pyranose ring with three hydroxyls', '[O]1CpCp([OH])Cp([OH])Cp([OH])Cp1'),
    ('furanose ring bearing nitrogen (nucleoside)', '[O]1Cp(-N)CpCpCp1'),
    ('bicyclic bridged amine (tropane-type)', 'N1C2CCC1CCC2'),
    # Quaternary centres (the data hold no organometallic compounds to try)
    ('tert-butyl group', '[CH3][C]([CH3])([CH3])Cc'),
    ('quaternary carbon bearing an aromatic ring', '[C](Ao)(Cp)(Cp)Cp'),
    ('quaternary carbon in a ring', '[C]1(Cp)(Cp)CpCpCpCpCp1'),
    ('carbon bearing three aromatic rings (trityl-type)', '[C](Ao)(Ao)Ao'),
    # Other groups with known partitioning effects
    ('diaryl ether', '[O](Ao)Ao'),
    ('aryl urea NH', '[NH](Ao)C(=O)N'),
    ('aryl sulfonamide NH', '[S](=O)(=O)[NH]Ao'),
    ('peptide backbone unit', 'C(=O)[NH]CcC(=O)[NH]'),
    ('hydroxamic acid', 'C(=O)N[OH]'),
    ('N-hydroxy or N-oxide on non-aromatic nitrogen', 'Cc[N](Cc)[O]'),
    # Groups of the classes with the largest bias in cross-validation
    ('acyl hydrazone C=N-NH-C=O', 'C=[N][NH]C=O'),
    ('aryl hydrazone C=N-NH-aryl', 'C=[N][NH]Ao'),
    ('isothiocyanate N=C=S', '[N]=C=S'),
    ('trialkyl phosphate', '[P](=O)([O]Cp)([O]Cp)[O]Cp'),
    ('aryl alkyl sulfone', 'Ao[S](=O)(=O)Cp'),
    ('methylsulfonyl', '[CH3][S](=O)=O'),
    ('aryl thiourea NH', 'S=C[NH]Ao'),
    ('thiocarbonyl in a five-membered ring', 'S=[C]1AAAA1'),
    ('thiocarbonyl next to ring sulfur (rhodanine, dithiocarbonate)', 'S=[C]S'),
    ('two aromatic rings joined through an amide', 'Ao[NH]C(=O)Ao'),
    ('sulfonyl on ring nitrogen', '[S](=O)(=O)[N]1CcCcCcCc1'),
    ('amino acid ester or amide on NH2 carbon', '[NH2]CcC(=O)[O]Cc'),
    ('enamine nitrile (push-pull alkene)', 'NC=C(C#N)'),
    ('iodine bonded to oxygen (iodine(III), iodine(V))', 'IO'),
    # Carboxylic acids, the class with the largest errors
    ('aryloxy acetic or propionic acid', '[O](Ao)CpC(=O)[OH]'),
    ('carboxylic acid on carbon bearing a halogen', 'XCpC(=O)[OH]'),
    ('carboxylic acid on benzylic carbon (arylacetic acid)', 'AoCpC(=O)[OH]'),
    ('carboxylic acid on a long chain', '[CH2][CH2][CH2][CH2]C(=O)[OH]'),
    ('two carboxylic acids', '[OH]C(=O)CcCcC(=O)[OH]'),
    ('carboxylic acid ortho to a ring substituent', '[OH]C(=O)Ao:Ao-R'),
    ('carboxylic acid on heteroaromatic ring next to nitrogen', '[OH]C(=O)[C](:[N]):A'),
    ('N-acyl amino acid', 'C(=O)[NH]CcC(=O)[OH]'),
    ('aryl amino acid (aryl group on the amino nitrogen)', 'Ao[NH]CcC(=O)[OH]'),
    # Hydroxyls by environment (the OH classes after the sum of all OH went)
    ('hydroxyl on nitrogen', '[OH]N'),
    ('hydroxyl on phosphorus or sulfur', '[OH][P]'),
    ('three hydroxyls on neighbouring carbons (polyol)', '[OH]CpCp([OH])Cp[OH]'),
    ('phenol with a second hydroxyl on the ring (catechol, resorcinol, hydroquinone)', '[OH]Ao:Ao:Ao[OH]'),
    ('catechol', '[OH]Ao:Ao[OH]'),
    ('hydroxyl on a ring carbon', '[OH][CH]1CpCpCpCpCp1'),
    ('phenol on a fused ring system (naphthol-type)', '[OH]C1:C:C:C2:C:C:C:C:C:2:C:1'),
    ('benzylic alcohol', '[OH][CcH2]Ao'),
]


def write(path, entries):
    names = set()
    with open(path, 'w', newline='\n') as f:
        for name, text in entries:
            if name in names:
                raise ValueError('duplicate name ' + name)
            names.add(name)
            f.write(molblock(name, text))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == '--candidates':
        out = sys.argv[2]
        os.makedirs(out, exist_ok=True)
        write(os.path.join(out, 'substru.sdf'), CANDIDATES)
        write(os.path.join(out, 'acids.sdf'), ACIDS)
        write(os.path.join(out, 'bases.sdf'), BASES)
        print('candidates %d entries' % len(CANDIDATES))
        return
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', 'data', 'Global')
    write(os.path.join(out, 'substru.sdf'), SUBSTRU)
    write(os.path.join(out, 'acids.sdf'), ACIDS)
    write(os.path.join(out, 'bases.sdf'), BASES)
    print('substru %d, acids %d, bases %d entries' % (len(SUBSTRU), len(ACIDS), len(BASES)))


if __name__ == '__main__':
    main()

#!/usr/bin/python3
"""RDKit's Crippen log P for every record of an SD file, written as a results
table in the layout of "orvane use" (entry numbers from 1 in file order, the
value in the Best column, an empty Best where RDKit could not read the
record), so that Brisold.ORVANE.Scores scores it like ours. Benchmark code.

usage: /usr/bin/python3 bench/peers/rdkit_crippen.py INPUT.sdf RESULTS.xls
"""
import sys

from rdkit import Chem, RDLogger
from rdkit.Chem import Crippen

HEADER = "Entry\tName\tFormula\tBest\tGlobal\tLocal\tModel\tExp\tAcidic\tBasic\tIsotopes\tErrors\n\n"


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    RDLogger.DisableLog("rdApp.*")
    given = total = 0
    with open(sys.argv[2], "w") as out:
        out.write(HEADER)
        # Sanitised as read (aromaticity, implicit hydrogens); MolLogP adds the
        # hydrogens it needs itself.
        for i, mol in enumerate(Chem.SDMolSupplier(sys.argv[1], sanitize=True, removeHs=True), 1):
            total = i
            name = mol.GetProp("_Name").replace("\t", " ") if mol is not None and mol.HasProp("_Name") else ""
            if mol is None or mol.GetNumAtoms() == 0:
                out.write(f"{i}\t{name}\t\t\t\t\t\t\t\t\t\tnot read\n")
                continue
            value = Crippen.MolLogP(mol)
            given += 1
            out.write(f"{i}\t{name}\t\t{value:5.2f}\t{value:5.2f}\t\t\t\t\t\t\t\n")
    print(f"RDKit: {total} records, Crippen log P for {given}", file=sys.stderr)


if __name__ == "__main__":
    main()

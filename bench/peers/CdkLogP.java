// CDK's JPlogP and XLogP for every record of an SD file, written as two
// results tables in the layout of "orvane use" (entry numbers from 1 in file
// order, the value in the Best column, an empty Best where CDK gave none), so
// that Brisold.ORVANE.Scores scores them like ours. Benchmark code only.
// usage: java -cp CDK-JARS:DIR CdkLogP INPUT.sdf JPLOGP.xls XLOGP.xls

import java.io.BufferedReader;
import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Locale;

import org.openscience.cdk.aromaticity.Aromaticity;
import org.openscience.cdk.aromaticity.ElectronDonation;
import org.openscience.cdk.graph.Cycles;
import org.openscience.cdk.interfaces.IAtomContainer;
import org.openscience.cdk.interfaces.IChemObjectBuilder;
import org.openscience.cdk.io.IChemObjectReader;
import org.openscience.cdk.io.MDLV2000Reader;
import org.openscience.cdk.qsar.DescriptorValue;
import org.openscience.cdk.qsar.IMolecularDescriptor;
import org.openscience.cdk.qsar.descriptors.molecular.JPlogPDescriptor;
import org.openscience.cdk.qsar.descriptors.molecular.XLogPDescriptor;
import org.openscience.cdk.qsar.result.DoubleResult;
import org.openscience.cdk.silent.SilentChemObjectBuilder;
import org.openscience.cdk.tools.CDKHydrogenAdder;
import org.openscience.cdk.tools.manipulator.AtomContainerManipulator;

public final class CdkLogP {
    static final String HEADER =
        "Entry\tName\tFormula\tBest\tGlobal\tLocal\tModel\tExp\tAcidic\tBasic\tIsotopes\tErrors\n";

    /** The molecule of one record with atom types, implicit hydrogens and aromaticity set, or null. */
    static IAtomContainer read(String record, IChemObjectBuilder builder, Aromaticity arom) {
        try (MDLV2000Reader r = new MDLV2000Reader(new StringReader(record), IChemObjectReader.Mode.RELAXED)) {
            IAtomContainer mol = r.read(builder.newAtomContainer());
            if (mol == null || mol.getAtomCount() == 0) return null;
            AtomContainerManipulator.percieveAtomTypesAndConfigureAtoms(mol);
            CDKHydrogenAdder.getInstance(builder).addImplicitHydrogens(mol);
            arom.apply(mol);
            return mol;
        } catch (Exception | StackOverflowError e) {
            return null;
        }
    }

    static String value(IMolecularDescriptor d, IAtomContainer mol) {
        if (mol == null) return "";
        try {
            DescriptorValue v = d.calculate(mol);
            if (v.getException() != null || !(v.getValue() instanceof DoubleResult)) return "";
            double x = ((DoubleResult) v.getValue()).doubleValue();
            return Double.isFinite(x) ? String.format(Locale.ROOT, "%5.2f", x) : "";
        } catch (Exception | StackOverflowError e) {
            return "";
        }
    }

    static String line(int entry, String name, String value) {
        String v = value.isEmpty() ? "\t" : value + "\t" + value;
        return entry + "\t" + name.replace('\t', ' ') + "\t\t" + v + "\t\t\t\t\t\t\t"
               + (value.isEmpty() ? "no value" : "") + "\n";
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 3) {
            System.err.println("usage: CdkLogP INPUT.sdf JPLOGP.xls XLOGP.xls");
            System.exit(2);
        }
        IChemObjectBuilder builder = SilentChemObjectBuilder.getInstance();
        Aromaticity arom = new Aromaticity(ElectronDonation.daylight(), Cycles.or(Cycles.all(), Cycles.all(6)));
        JPlogPDescriptor jplogp = new JPlogPDescriptor();
        XLogPDescriptor xlogp = new XLogPDescriptor();
        // Aromaticity is checked, and the salicylic acid correction applied.
        xlogp.setParameters(new Object[] {Boolean.TRUE, Boolean.TRUE});
        int entry = 0, jp = 0, xl = 0;
        try (BufferedReader in = Files.newBufferedReader(Paths.get(args[0]), StandardCharsets.ISO_8859_1);
             PrintWriter outJ = new PrintWriter(Files.newBufferedWriter(Paths.get(args[1])));
             PrintWriter outX = new PrintWriter(Files.newBufferedWriter(Paths.get(args[2])))) {
            outJ.print(HEADER + "\n");
            outX.print(HEADER + "\n");
            StringBuilder rec = new StringBuilder();
            String s;
            boolean content = false;
            while (true) {
                s = in.readLine();
                boolean end = s == null || s.startsWith("$$$$");
                if (s != null && !end) {
                    rec.append(s).append('\n');
                    if (!s.trim().isEmpty()) content = true;
                    continue;
                }
                if (s != null || content) {
                    entry++;
                    String text = rec.toString();
                    String name = text.isEmpty() ? "" : text.substring(0, Math.max(0, text.indexOf('\n')));
                    IAtomContainer mol = read(text, builder, arom);
                    String j = value(jplogp, mol), x = value(xlogp, mol);
                    if (!j.isEmpty()) jp++;
                    if (!x.isEmpty()) xl++;
                    outJ.print(line(entry, name, j));
                    outX.print(line(entry, name, x));
                }
                if (s == null) break;
                rec.setLength(0);
                content = false;
            }
        }
        System.err.printf("CDK: %d records, JPlogP for %d, XLogP for %d%n", entry, jp, xl);
    }
}

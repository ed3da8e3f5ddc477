// Scores results tables against the measured log Kow of their SD files:
// coverage, RMSE, MAE and R² overall and per class of value (database, local
// model, global model), and an SVG scatter plot of estimated against measured.
// Used by "orvane validate" and the accuracy benchmark; reads only text files,
// never the model.
package Brisold.ORVANE;

import java.io.IOException;
import java.io.PrintStream;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

public final class Scores {
    static final String USAGE =
        "usage: Scores RESULTS INPUT.sdf [RESULTS INPUT.sdf ...] [--keyword K] [--svg FILE] [--title T]";

    /** Classes of an estimate, in the order of the report. */
    static final int DATABASE = 0, LOCAL = 1, GLOBAL = 2, NCLASS = 3;
    static final String[] CLASS_NAME = {"database", "local", "global"};
    static final String[] CLASS_LABEL = {"database value", "local model", "global model"};
    static final String[] CLASS_COLOUR = {"#2a9d3f", "#1f6fc4", "#e8780c"};

    /** One estimated record with a measured value. */
    static final class Point {
        final double measured, estimated;
        final int cls;
        Point(double measured, double estimated, int cls) {
            this.measured = measured;
            this.estimated = estimated;
            this.cls = cls;
        }
    }

    /** Everything gathered from the tables: the points and the counts of the rest. */
    static final class Tally {
        final List<Point> points = new ArrayList<>();
        int records;            // SD records of all inputs
        int estimated;          // records with a Best value
        int unmeasured;         // estimated records without a measured value (left out)
        final int[] classCount = new int[NCLASS];  // estimated records per class
    }

    /** Figures of one set of points; r2 is NaN when undefined (n < 2 or no spread). */
    static final class Metrics {
        int n;
        double rmse = Double.NaN, mae = Double.NaN, r2 = Double.NaN;
    }

    private Scores() {}

    static final class UsageError extends Exception {
        private static final long serialVersionUID = 1L;
        UsageError(String m) { super(m); }
    }

    static final class DataError extends Exception {
        private static final long serialVersionUID = 1L;
        DataError(String m) { super(m); }
    }

    /**
     * The measured values of an SD file, one per record in file order (NaN when
     * the record has no data item KEYWORD or its first line is not a number).
     * A record ends at its "$$$$" line; text after the last one counts as a
     * record only if it is not blank.
     */
    static List<Double> readMeasured(Path sdf, String keyword) throws IOException {
        List<Double> values = new ArrayList<>();
        String tag = "<" + keyword + ">";
        double current = Double.NaN;
        boolean want = false, content = false;
        for (String line : Files.readAllLines(sdf, StandardCharsets.ISO_8859_1)) {
            if (want) {
                current = parseNumber(line.trim());
                want = false;
            } else if (line.startsWith("$$$$")) {
                values.add(current);
                current = Double.NaN;
                content = false;
                continue;
            } else if (line.startsWith(">") && line.contains(tag)) {
                want = true;
            }
            if (!line.trim().isEmpty()) content = true;
        }
        if (content) values.add(current);
        return values;
    }

    static double parseNumber(String s) {
        if (s.isEmpty()) return Double.NaN;
        try {
            double v = Double.parseDouble(s);
            return Double.isFinite(v) ? v : Double.NaN;
        } catch (NumberFormatException e) {
            return Double.NaN;
        }
    }

    /**
     * Adds one results table and its SD file to the tally. Entry i of the table
     * is record i of the file. A line's last nine columns are Best to Errors, so
     * a name holding the delimiter does not shift them. The class: an Exp value
     * means a database match, else a Model number a local model, else global.
     * Fails when an entry number is not a record of the file or appears twice.
     */
    static void addTable(Tally t, Path results, Path sdf, String keyword)
            throws IOException, DataError {
        List<Double> measured = readMeasured(sdf, keyword);
        boolean[] seen = new boolean[measured.size()];
        t.records += measured.size();
        int lineNo = 0;
        for (String line : Files.readAllLines(results, StandardCharsets.ISO_8859_1)) {
            lineNo++;
            String[] c = line.split("\t", -1);
            if (c.length < 12 || !c[0].matches("[0-9]+")) continue;   // header, empty line
            int entry = Integer.parseInt(c[0]);
            if (entry < 1 || entry > measured.size())
                throw new DataError(results + " line " + lineNo + ": entry " + entry
                                    + " is not a record of " + sdf + " (" + measured.size() + " records)");
            if (seen[entry - 1])
                throw new DataError(results + " line " + lineNo + ": entry " + entry + " appears twice");
            seen[entry - 1] = true;
            int k = c.length - 9;
            double best = parseNumber(c[k].trim());
            if (Double.isNaN(best)) continue;
            int cls = !c[k + 4].trim().isEmpty() ? DATABASE
                    : !c[k + 3].trim().isEmpty() ? LOCAL : GLOBAL;
            t.estimated++;
            t.classCount[cls]++;
            double m = measured.get(entry - 1);
            if (Double.isNaN(m)) {
                t.unmeasured++;
                continue;
            }
            t.points.add(new Point(m, best, cls));
        }
    }

    /** RMSE, MAE and R² = 1 - SSres/SStot of the points of class cls (-1: all). */
    static Metrics metrics(List<Point> points, int cls) {
        Metrics r = new Metrics();
        double sumM = 0;
        for (Point p : points) {
            if (cls >= 0 && p.cls != cls) continue;
            r.n++;
            sumM += p.measured;
        }
        if (r.n == 0) return r;
        double mean = sumM / r.n, ssRes = 0, ssTot = 0, absSum = 0;
        for (Point p : points) {
            if (cls >= 0 && p.cls != cls) continue;
            double e = p.estimated - p.measured, d = p.measured - mean;
            ssRes += e * e;
            absSum += Math.abs(e);
            ssTot += d * d;
        }
        r.rmse = Math.sqrt(ssRes / r.n);
        r.mae = absSum / r.n;
        if (r.n >= 2 && ssTot > 0) r.r2 = 1.0 - ssRes / ssTot;
        return r;
    }

    static String fmt(double v) {
        return Double.isNaN(v) ? "-" : String.format(Locale.ROOT, "%.3f", v);
    }

    static String percent(int part, int whole) {
        return whole == 0 ? "-" : String.format(Locale.ROOT, "%.1f%%", 100.0 * part / whole);
    }

    /** The report: counts, then one line per class with n, share, RMSE, MAE, R². */
    static void report(Tally t, PrintStream out) {
        out.printf(Locale.ROOT, "Records:              %6d%n", t.records);
        out.printf(Locale.ROOT, "Estimated:            %6d  coverage %s%n", t.estimated,
                   percent(t.estimated, t.records));
        out.printf(Locale.ROOT, "Not estimated:        %6d%n", t.records - t.estimated);
        out.printf(Locale.ROOT, "No measured value:    %6d  (estimated, left out of the figures)%n",
                   t.unmeasured);
        out.println();
        out.println("Class       Estimated  Coverage      n    RMSE     MAE      R2");
        row(out, "all", t.estimated, t.records, metrics(t.points, -1));
        for (int c = 0; c < NCLASS; c++)
            row(out, CLASS_NAME[c], t.classCount[c], t.records, metrics(t.points, c));
    }

    static void row(PrintStream out, String name, int count, int records, Metrics m) {
        out.printf(Locale.ROOT, "%-10s %10d %9s %6d %7s %7s %7s%n", name, count,
                   percent(count, records), m.n, fmt(m.rmse), fmt(m.mae), fmt(m.r2));
    }

    static String xml(String s) {
        return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                .replace("\"", "&quot;");
    }

    /** A step of 1, 2 or 5 times a power of ten giving about `target` ticks over span. */
    static double tickStep(double span, int target) {
        double raw = span / target, mag = Math.pow(10, Math.floor(Math.log10(raw)));
        double f = raw / mag;
        return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * mag;
    }

    /**
     * Writes the scatter plot: one circle per point in the group with id
     * "points", coloured by class, the diagonal y = x, both axes over the same
     * range with ticks and labels, a legend with the counts and the title.
     */
    static void writeSvg(Tally t, Path file, String title) throws IOException {
        final int w = 640, h = 640, left = 70, right = 20, top = 50, bottom = 60;
        final int pw = w - left - right, ph = h - top - bottom;
        double lo = Double.POSITIVE_INFINITY, hi = Double.NEGATIVE_INFINITY;
        for (Point p : t.points) {
            lo = Math.min(lo, Math.min(p.measured, p.estimated));
            hi = Math.max(hi, Math.max(p.measured, p.estimated));
        }
        if (t.points.isEmpty()) { lo = 0; hi = 1; }
        if (hi - lo < 1e-9) { lo -= 0.5; hi += 0.5; }
        double step = tickStep(hi - lo, 8);
        lo = Math.floor(lo / step) * step;
        hi = Math.ceil(hi / step) * step;
        final double min = lo, span = hi - lo;
        java.util.function.DoubleUnaryOperator sx = v -> left + (v - min) / span * pw;
        java.util.function.DoubleUnaryOperator sy = v -> top + ph - (v - min) / span * ph;

        StringBuilder s = new StringBuilder();
        s.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        s.append(String.format(Locale.ROOT,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\""
            + " font-family=\"sans-serif\" font-size=\"12\">\n", w, h, w, h));
        s.append(String.format(Locale.ROOT, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", w, h));
        s.append(String.format(Locale.ROOT,
            "<text x=\"%d\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">%s</text>\n",
            w / 2, xml(title)));
        // Grid lines and ticks.
        s.append("<g id=\"axes\" stroke=\"#000\" stroke-width=\"1\">\n");
        for (int i = 0; ; i++) {
            double v = lo + i * step;
            if (v > hi + step * 1e-6) break;
            double x = sx.applyAsDouble(v), y = sy.applyAsDouble(v);
            s.append(String.format(Locale.ROOT,
                "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#e4e4e4\"/>\n", x, top, x, top + ph));
            s.append(String.format(Locale.ROOT,
                "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>\n", left, y, left + pw, y));
            s.append(String.format(Locale.ROOT,
                "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", x, top + ph, x, top + ph + 5));
            s.append(String.format(Locale.ROOT,
                "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>\n", left - 5, y, left, y));
            String label = new java.math.BigDecimal(v).setScale(step < 1 ? (int) Math.ceil(-Math.log10(step)) : 0,
                                                               java.math.RoundingMode.HALF_UP).toPlainString();
            if (label.matches("-0(\\.0*)?")) label = label.substring(1);
            s.append(String.format(Locale.ROOT,
                "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" stroke=\"none\">%s</text>\n",
                x, top + ph + 19, label));
            s.append(String.format(Locale.ROOT,
                "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\" stroke=\"none\">%s</text>\n",
                left - 8, y + 4, label));
        }
        s.append(String.format(Locale.ROOT,
            "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\"/>\n", left, top, pw, ph));
        s.append("</g>\n");
        s.append(String.format(Locale.ROOT,
            "<line id=\"diagonal\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#555\""
            + " stroke-dasharray=\"6 4\"/>\n", left, top + ph, left + pw, top));
        s.append(String.format(Locale.ROOT,
            "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">measured log Kow</text>\n",
            left + pw / 2, h - 18));
        s.append(String.format(Locale.ROOT,
            "<text x=\"18\" y=\"%d\" text-anchor=\"middle\" transform=\"rotate(-90 18 %d)\">"
            + "estimated log Kow</text>\n", top + ph / 2, top + ph / 2));
        // The points, global first so that the rarer classes stay visible on top.
        s.append("<g id=\"points\" fill-opacity=\"0.6\" stroke=\"none\">\n");
        for (int c = NCLASS - 1; c >= 0; c--)
            for (Point p : t.points)
                if (p.cls == c)
                    s.append(String.format(Locale.ROOT,
                        "<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\" fill=\"%s\"/>\n",
                        CLASS_NAME[c], sx.applyAsDouble(p.measured), sy.applyAsDouble(p.estimated),
                        CLASS_COLOUR[c]));
        s.append("</g>\n");
        // Legend in the upper left corner of the plot area, where y = x leaves room.
        s.append("<g id=\"legend\">\n");
        s.append(String.format(Locale.ROOT,
            "<rect x=\"%d\" y=\"%d\" width=\"170\" height=\"%d\" fill=\"white\" stroke=\"#999\"/>\n",
            left + 10, top + 10, 12 + 18 * NCLASS));
        for (int c = 0; c < NCLASS; c++) {
            int n = 0;
            for (Point p : t.points) if (p.cls == c) n++;
            int y = top + 26 + 18 * c;
            s.append(String.format(Locale.ROOT,
                "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"%s\"/>\n",
                left + 20, y - 9, CLASS_COLOUR[c]));
            s.append(String.format(Locale.ROOT, "<text x=\"%d\" y=\"%d\">%s (%d)</text>\n",
                left + 36, y, CLASS_LABEL[c], n));
        }
        s.append("</g>\n</svg>\n");
        try (Writer out = Files.newBufferedWriter(file, StandardCharsets.UTF_8)) {
            out.write(s.toString());
        }
    }

    /** Runs the command line; returns the exit status (0, 1 failure, 2 usage). */
    static int run(String[] argv, PrintStream out, PrintStream err) {
        String keyword = "LOGKOW", svg = null, title = "Estimated against measured log Kow";
        List<String> files = new ArrayList<>();
        try {
            for (int i = 0; i < argv.length; i++) {
                String a = argv[i];
                if (a.equals("--keyword") || a.equals("--svg") || a.equals("--title")) {
                    if (i + 1 >= argv.length) throw new UsageError(a + " needs a value");
                    String v = argv[++i];
                    if (a.equals("--keyword")) keyword = v;
                    else if (a.equals("--svg")) svg = v;
                    else title = v;
                } else if (a.startsWith("--")) {
                    throw new UsageError("unknown option " + a);
                } else {
                    files.add(a);
                }
            }
            if (files.isEmpty() || files.size() % 2 != 0) throw new UsageError(USAGE);
            if (keyword.isEmpty()) throw new UsageError("--keyword needs a value");
        } catch (UsageError e) {
            err.println("orvane: " + e.getMessage());
            return 2;
        }
        Tally t = new Tally();
        try {
            for (int i = 0; i < files.size(); i += 2)
                addTable(t, Paths.get(files.get(i)), Paths.get(files.get(i + 1)), keyword);
            report(t, out);
            if (svg != null) writeSvg(t, Paths.get(svg), title);
        } catch (DataError e) {
            err.println("orvane: " + e.getMessage());
            return 1;
        } catch (IOException e) {
            err.println("orvane: can't read or write " + e.getMessage());
            return 1;
        }
        return 0;
    }

    public static void main(String[] argv) {
        System.exit(run(argv, System.out, System.err));
    }
}

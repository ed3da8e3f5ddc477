// Command-line front end on the host classes: one job per invocation, its
// progress on standard error, its text on standard output. Ctrl-C asks the
// job to stop and waits for it, so the run ends cleanly.
package Brisold.ORVANE;

import Brisold.Ranking.RankingThread;

import java.util.ArrayList;
import java.util.List;

public final class Command {
    static final int EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_STOPPED = 130;

    private static final String[] RUN_LEVEL = {
        "No empty directory (can't start calculation)",
        "No information to start calculation",
        "No model has been set (can't start calculation)",
        "Calculation stopped by user",
    };

    private Command() {}

    /** True when the returned text reports a failure rather than a result. */
    static boolean isFailure(String text) {
        if (text == null || text.startsWith("Error: ")) return true;
        for (String s : RUN_LEVEL) if (text.equals(s)) return true;
        return false;
    }

    /** The default results-file name of the first use in a process. */
    static String defaultResultName(String sdf) {
        String base = sdf;
        if (base.length() > 4 && base.charAt(base.length() - 4) == '.')
            base = base.substring(0, base.length() - 4);
        return base + "_res_1.xls";
    }

    static final class Args {
        final List<String> positional = new ArrayList<>();
        final java.util.Map<String, String> options = new java.util.HashMap<>();
        final java.util.Set<String> flags = new java.util.HashSet<>();
    }

    static Args parse(String[] argv, int from, String[] valued, String[] bare) {
        Args a = new Args();
        for (int i = from; i < argv.length; i++) {
            String s = argv[i];
            if (s.startsWith("--")) {
                if (java.util.Arrays.asList(bare).contains(s)) {
                    a.flags.add(s);
                } else if (java.util.Arrays.asList(valued).contains(s) && i + 1 < argv.length) {
                    a.options.put(s, argv[++i]);
                } else {
                    throw new IllegalArgumentException("unknown or incomplete option " + s
                                                       + " (see 'orvane " + argv[0] + " --help')");
                }
            } else {
                a.positional.add(s);
            }
        }
        return a;
    }

    static void usage(String message) {
        System.err.println("orvane: " + message);
        System.exit(EXIT_USAGE);
    }

    // Capacities of the library's argument buffers, terminator included.
    static final int MODEL_NAME_CAP = 32, FILE_NAME_CAP = 256, WORD_CAP = 32;

    /** Refuses a text that is empty or does not fit the library's buffer of `cap` bytes. */
    static String checked(String what, String text, int cap) {
        if (text.isEmpty()) throw new IllegalArgumentException(what + " is empty");
        int bytes = text.getBytes(java.nio.charset.StandardCharsets.UTF_8).length;
        if (bytes >= cap)
            throw new IllegalArgumentException(what + " is longer than " + (cap - 1) + " bytes: " + text);
        return text;
    }

    /**
     * A model name as the library takes it: a plain name is a directory of
     * Data/ in the working directory, a name starting with '/' a path. A
     * plain name must stay one directory inside Data/: it holds no separator,
     * is not "." or "..", nor "Global" (the shared libraries), and no name
     * holds a control character. The library refuses the same names; this
     * says why before anything is made.
     */
    static String model(String name) {
        checked("model name", name, MODEL_NAME_CAP);
        for (int i = 0; i < name.length(); i++) {
            char ch = name.charAt(i);
            if (ch < 0x20 || ch == 0x7F)
                throw new IllegalArgumentException("the model name holds a control character");
        }
        if (name.startsWith("/")) return name;
        if (name.indexOf('/') >= 0 || name.indexOf('\\') >= 0)
            throw new IllegalArgumentException("model name " + name + " holds a '/' or '\\':"
                                               + " a model elsewhere is given as an absolute path");
        if (name.equals(".") || name.equals(".."))
            throw new IllegalArgumentException("\"" + name + "\" is no model name");
        if (name.equalsIgnoreCase("Global"))
            throw new IllegalArgumentException("\"" + name + "\" is no model name: Data/Global holds the shared libraries");
        return name;
    }

    /** The directory the library reads and writes for a model name. */
    static java.io.File modelDir(String name) {
        return name.startsWith("/") ? new java.io.File(name) : new java.io.File("Data", name);
    }

    /** The dimension and method letters of the --dimension and --method options. */
    static char[] letters(Args a) {
        String dim = a.options.getOrDefault("--dimension", "2");
        String method = a.options.getOrDefault("--method", "l");
        if (!dim.equals("2") && !dim.equals("3")) throw new IllegalArgumentException("--dimension must be 2 or 3");
        if (!method.equals("l") && !method.equals("a")) throw new IllegalArgumentException("--method must be l or a");
        return new char[] {dim.charAt(0), method.charAt(0)};
    }

    public static void main(String[] argv) throws InterruptedException {
        if (argv.length == 0) usage("missing command");
        KernelThread job;
        try {
            job = makeJob(argv);
        } catch (IllegalArgumentException e) {
            usage(e.getMessage());
            return;
        }
        // The library builds a model only in a directory that exists: make it,
        // and take it away again when the run leaves it empty.
        final java.io.File madeDir = newModelDir != null && !newModelDir.exists() && newModelDir.mkdirs()
                                     ? newModelDir : null;
        final Progress progress = new Progress(System.err, Boolean.getBoolean("orvane.terminal"),
                                               countRecords(argv));
        job.setListener(progress);
        final KernelThread running = job;
        final boolean[] stopped = {false};
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            if (!running.isAlive()) return;
            synchronized (stopped) { stopped[0] = true; }
            running.abortKernel();
            try {
                running.join();
            } catch (InterruptedException ignored) {
            }
            progress.finish();
            removeIfEmpty(madeDir);
            String text = running.getResult();
            System.out.println(text == null ? "Calculation stopped by user" : forDisplay(argv[0], text));
            System.out.flush();
            Runtime.getRuntime().halt(EXIT_STOPPED);
        }));
        job.start();
        job.join();
        synchronized (stopped) {
            if (stopped[0]) {
                // The shutdown hook reports and ends the process.
                Thread.sleep(Long.MAX_VALUE);
            }
        }
        progress.finish();
        String text = job.getResult();
        if (isFailure(text)) removeIfEmpty(madeDir);
        System.out.println(forDisplay(argv[0], text));
        System.out.flush();
        int code = isFailure(text) ? EXIT_FAILED : EXIT_OK;
        if ("Calculation stopped by user".equals(text)) code = EXIT_STOPPED;
        System.exit(code);
    }

    static void removeIfEmpty(java.io.File dir) {
        String[] left = dir == null ? null : dir.list();
        if (left != null && left.length == 0) dir.delete();
    }

    /**
     * The library names files with its own backslash separator; the name
     * after "Details saved in file:" or "Results saved in file:" is shown
     * as this system writes paths, so that it can be opened as it stands.
     * The library counts the global, local and database values only while
     * it writes a results table: the summary of a test or ranking job keeps
     * the number of entries and leaves out those counts, which would read 0.
     */
    static String forDisplay(String cmd, String text) {
        if (text == null) return "";
        if ((cmd.equals("test") || cmd.equals("rank")) && text.startsWith("Entries in SD-file:")) {
            int eol = text.indexOf('\n');
            int saved = text.lastIndexOf("\n\nResults saved in file:\n");
            if (eol > 0 && saved > 0) {
                String name = text.substring(saved + "\n\nResults saved in file:\n".length());
                text = text.substring(0, eol) + (name.isEmpty() ? "" : "\n\nResults saved in file:\n" + name);
            }
        }
        for (String label : new String[] {"Results saved in file:\n", "Details saved in file:\n"}) {
            int i = text.lastIndexOf(label);
            if (i >= 0) {
                int from = i + label.length();
                return text.substring(0, from) + text.substring(from).replace('\\', java.io.File.separatorChar);
            }
        }
        return text;
    }

    /**
     * Records of the input SD file of a use, test or rank job, counted as the
     * library counts them: every line that begins with "$$$$", and a last
     * record without it that holds anything but blank lines. The file is read
     * byte by byte, so a line of any length takes no memory. 0 otherwise, and
     * 0 at once for what is not a regular file (a FIFO, /dev/zero, a
     * directory), which the library refuses.
     */
    static long countRecords(String[] argv) {
        if (argv.length < 3 || argv[0].equals("new")) return 0;
        try {
            java.nio.file.Path path = java.nio.file.Paths.get(file(argv[2]));
            if (!java.nio.file.Files.isRegularFile(path)) return 0;
            return countRecords(path);
        } catch (java.io.IOException | RuntimeException e) {
            return 0;
        }
    }

    static long countRecords(java.nio.file.Path path) throws java.io.IOException {
        try (java.io.InputStream in = new java.io.BufferedInputStream(
                 java.nio.file.Files.newInputStream(path), 1 << 16)) {
            return countRecords(in);
        }
    }

    static long countRecords(java.io.InputStream in) throws java.io.IOException {
        long n = 0;
        boolean open = false;       // a record with a non-blank line has begun
        long column = 0;            // bytes of the current line so far
        boolean separator = true;   // the current line begins with "$$$$" so far
        boolean blank = true;       // the current line holds only blanks so far
        for (int c; ; ) {
            c = in.read();
            if (c == '\n' || c == -1) {
                if (column >= 4 && separator) {
                    n++;
                    open = false;
                } else if (!blank) {
                    open = true;
                }
                if (c == -1) break;
                column = 0;
                separator = true;
                blank = true;
                continue;
            }
            if (column < 4 && c != '$') separator = false;
            if (c > 0x20) blank = false;  // blanks and control characters, as the library has them
            column++;
        }
        return open ? n + 1 : n;
    }

    /** A file argument, taken relative to the directory the user called from. */
    static String file(String name) {
        String caller = System.getProperty("orvane.callerDir");
        if (name.isEmpty() || caller == null || new java.io.File(name).isAbsolute()) return name;
        return new java.io.File(caller, name).getPath();
    }

    /** A file argument resolved against the caller's directory, refused when empty or too long. */
    static String sdfFile(String what, String name) {
        checked(what + " name", name, FILE_NAME_CAP);
        return checked(what + " name", file(name), FILE_NAME_CAP);
    }

    /** The model directory of the new job that makeJob made, null for other jobs. */
    static java.io.File newModelDir;

    static KernelThread makeJob(String[] argv) {
        String cmd = argv[0];
        switch (cmd) {
            case "new": {
                Args a = parse(argv, 1, new String[] {"--keyword", "--kow", "--delimiter", "--database",
                                                      "--dimension", "--method"}, new String[0]);
                if (a.positional.size() != 2)
                    throw new IllegalArgumentException("usage: orvane new MODEL TRAINING.sdf [options]");
                char[] l = letters(a);
                String kow = a.options.containsKey("--kow") ? sdfFile("Kow file", a.options.get("--kow")) : "";
                if (!kow.isEmpty() && !a.options.containsKey("--delimiter"))
                    throw new IllegalArgumentException("--kow needs --delimiter");
                String db = a.options.containsKey("--database") ? model(a.options.get("--database")) : "";
                newModelDir = modelDir(model(a.positional.get(0)));
                return new NewModelThread(model(a.positional.get(0)), sdfFile("SD file", a.positional.get(1)),
                        checked("keyword", a.options.getOrDefault("--keyword", "LOGKOW"), WORD_CAP), kow, db,
                        a.options.containsKey("--delimiter") ? checked("delimiter", a.options.get("--delimiter"), WORD_CAP) : "",
                        l[0], l[1]);
            }
            case "use": {
                Args a = parse(argv, 1, new String[] {"--delimiter", "--dimension", "--method"},
                               new String[] {"--ranking"});
                if (a.positional.size() < 2 || a.positional.size() > 3)
                    throw new IllegalArgumentException("usage: orvane use MODEL INPUT.sdf [RESULTS] [--delimiter D] [--ranking]");
                char[] l = letters(a);
                if (l[1] != 'l' && a.flags.contains("--ranking"))
                    throw new IllegalArgumentException("--ranking works only with --method l");
                String sdf = sdfFile("SD file", a.positional.get(1));
                String res = sdfFile("results file",
                        a.positional.size() == 3 ? a.positional.get(2) : defaultResultName(a.positional.get(1)));
                return new UseModelThread(model(a.positional.get(0)), sdf, res,
                        checked("delimiter", a.options.getOrDefault("--delimiter", "Tab"), WORD_CAP), l[0],
                        a.flags.contains("--ranking") ? 'L' : l[1]);
            }
            case "test": {
                Args a = parse(argv, 1, new String[] {"--dimension", "--method"}, new String[0]);
                if (a.positional.size() != 2) throw new IllegalArgumentException("usage: orvane test MODEL INPUT.sdf");
                char[] l = letters(a);
                return new TestModelThread(model(a.positional.get(0)), sdfFile("SD file", a.positional.get(1)),
                        l[0], l[1]);
            }
            case "rank": {
                Args a = parse(argv, 1, new String[] {"--delimiter", "--dimension", "--method"}, new String[0]);
                if (a.positional.size() != 3)
                    throw new IllegalArgumentException("usage: orvane rank MODEL INPUT.sdf RANKFILE [--delimiter D]");
                char[] l = letters(a);
                return new RankingThread(model(a.positional.get(0)), sdfFile("SD file", a.positional.get(1)),
                        sdfFile("ranking file", a.positional.get(2)),
                        checked("delimiter", a.options.getOrDefault("--delimiter", "Tab"), WORD_CAP), l[0], l[1]);
            }
            default:
                throw new IllegalArgumentException("unknown command '" + cmd + "'");
        }
    }
}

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
                    throw new IllegalArgumentException("unknown or incomplete option " + s);
                }
            } else {
                a.positional.add(s);
            }
        }
        return a;
    }

    static void usage(String message) {
        System.err.println("orvane: " + message + " (see 'orvane --help')");
        System.exit(EXIT_USAGE);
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
            String text = running.getResult();
            System.out.println(text == null ? "Calculation stopped by user" : forDisplay(text));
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
        System.out.println(forDisplay(text));
        System.out.flush();
        int code = isFailure(text) ? EXIT_FAILED : EXIT_OK;
        if ("Calculation stopped by user".equals(text)) code = EXIT_STOPPED;
        System.exit(code);
    }

    /**
     * The library names files with its own backslash separator; the name
     * after "Details saved in file:" or "Results saved in file:" is shown
     * as this system writes paths, so that it can be opened as it stands.
     */
    static String forDisplay(String text) {
        if (text == null) return "";
        for (String label : new String[] {"Results saved in file:\n", "Details saved in file:\n"}) {
            int i = text.lastIndexOf(label);
            if (i >= 0) {
                int from = i + label.length();
                return text.substring(0, from) + text.substring(from).replace('\\', java.io.File.separatorChar);
            }
        }
        return text;
    }

    /** Records of the input SD file of a use, test or rank job; 0 otherwise. */
    static long countRecords(String[] argv) {
        if (argv.length < 3 || argv[0].equals("new")) return 0;
        long n = 0;
        try (java.io.BufferedReader r = java.nio.file.Files.newBufferedReader(
                 java.nio.file.Paths.get(file(argv[2])), java.nio.charset.StandardCharsets.ISO_8859_1)) {
            for (String line; (line = r.readLine()) != null;)
                if (line.startsWith("$$$$")) n++;
        } catch (java.io.IOException | RuntimeException e) {
            return 0;
        }
        return n;
    }

    /** A file argument, taken relative to the directory the user called from. */
    static String file(String name) {
        String caller = System.getProperty("orvane.callerDir");
        if (name.isEmpty() || caller == null || new java.io.File(name).isAbsolute()) return name;
        return new java.io.File(caller, name).getPath();
    }

    static KernelThread makeJob(String[] argv) {
        String cmd = argv[0];
        switch (cmd) {
            case "new": {
                Args a = parse(argv, 1, new String[] {"--keyword", "--kow", "--delimiter", "--database",
                                                      "--dimension", "--method"}, new String[0]);
                if (a.positional.size() != 2) throw new IllegalArgumentException("usage: new MODEL TRAINING.sdf [options]");
                String dim = a.options.getOrDefault("--dimension", "2");
                String method = a.options.getOrDefault("--method", "l");
                if (!dim.equals("2") && !dim.equals("3")) throw new IllegalArgumentException("--dimension must be 2 or 3");
                if (!method.equals("l") && !method.equals("a")) throw new IllegalArgumentException("--method must be l or a");
                String kow = file(a.options.getOrDefault("--kow", ""));
                if (!kow.isEmpty() && !a.options.containsKey("--delimiter"))
                    throw new IllegalArgumentException("--kow needs --delimiter");
                return new NewModelThread(a.positional.get(0), file(a.positional.get(1)),
                        a.options.getOrDefault("--keyword", "LOGKOW"), kow,
                        a.options.getOrDefault("--database", ""), a.options.getOrDefault("--delimiter", ""),
                        dim.charAt(0), method.charAt(0));
            }
            case "use": {
                Args a = parse(argv, 1, new String[] {"--delimiter"}, new String[] {"--ranking"});
                if (a.positional.size() < 2 || a.positional.size() > 3)
                    throw new IllegalArgumentException("usage: use MODEL INPUT.sdf [RESULTS] [--delimiter D] [--ranking]");
                String sdf = file(a.positional.get(1));
                String res = a.positional.size() == 3 ? file(a.positional.get(2)) : defaultResultName(sdf);
                return new UseModelThread(a.positional.get(0), sdf, res,
                        a.options.getOrDefault("--delimiter", "Tab"), '2',
                        a.flags.contains("--ranking") ? 'L' : 'l');
            }
            case "test": {
                Args a = parse(argv, 1, new String[0], new String[0]);
                if (a.positional.size() != 2) throw new IllegalArgumentException("usage: test MODEL INPUT.sdf");
                return new TestModelThread(a.positional.get(0), file(a.positional.get(1)), '2', 'l');
            }
            case "rank": {
                Args a = parse(argv, 1, new String[] {"--delimiter"}, new String[0]);
                if (a.positional.size() != 3)
                    throw new IllegalArgumentException("usage: rank MODEL INPUT.sdf RANKFILE [--delimiter D]");
                return new RankingThread(a.positional.get(0), file(a.positional.get(1)), file(a.positional.get(2)),
                        a.options.getOrDefault("--delimiter", "Tab"), '2', 'l');
            }
            default:
                throw new IllegalArgumentException("unknown command '" + cmd + "'");
        }
    }
}

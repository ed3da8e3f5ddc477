// Load and misuse of the library through the real host classes, in one JVM:
// many use-model jobs in a row (resident size after 1, 100 and N jobs, the
// results of the last job equal to those of the first), jobs started on two
// threads at once (the second refused at once, the first unharmed), and stop
// requests at random moments (every job ends with its result or the stop
// message, and the next job works).
// Run from a working directory that load.sh prepares (Data/Global,
// train.sdf, query.sdf, one.sdf, long.sdf); arguments: number of jobs in a
// row, number of random stops. Exits non-zero on the first failed check.
import Brisold.ORVANE.KernelThread;
import Brisold.ORVANE.NewModelThread;
import Brisold.ORVANE.TestModelThread;
import Brisold.ORVANE.UseModelThread;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;

public class LoadTest {
    static int failures = 0;
    static final String STOPPED = "Calculation stopped by user";
    static final String BUSY = "Error: Another calculation is running";

    static void check(boolean ok, String what) {
        if (!ok || verbose) System.out.println((ok ? "ok   " : "FAIL ") + what);
        if (!ok) failures++;
    }
    static boolean verbose = true;

    static String run(KernelThread t) throws InterruptedException {
        t.start();
        t.join();
        return t.getResult();
    }

    static long rssKb() throws Exception {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status")))
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        return -1;
    }

    static byte[] read(String name) throws Exception {
        return Files.readAllBytes(Paths.get(name));
    }

    static boolean isError(String text) {
        return text == null || text.startsWith("Error") || text.equals(STOPPED);
    }

    /** A listener that opens a latch at the job's first progress message. */
    static final class Started implements KernelThread.Listener {
        final CountDownLatch latch = new CountDownLatch(1);
        public void show(String m) { latch.countDown(); }
        public void spin() { latch.countDown(); }
    }

    public static void main(String[] args) throws Exception {
        int jobs = args.length > 0 ? Integer.parseInt(args[0]) : 1000;
        int stops = args.length > 1 ? Integer.parseInt(args[1]) : 50;
        Random rnd = new Random(12345);

        String text = run(new NewModelThread("Load", "train.sdf", "LOGKOW", "", "", "", '2', 'l'));
        check(!isError(text), "model built: " + firstLine(text));

        // 1. Jobs in a row.
        System.out.println("jobs  VmRSS_kB  ms_per_job");
        byte[] first = null;
        long t0 = System.nanoTime();
        verbose = false;
        for (int i = 1; i <= jobs; i++) {
            text = run(new UseModelThread("Load", "query.sdf", "row.xls", "Tab", '2', 'l'));
            check(!isError(text), "job " + i + ": " + firstLine(text));
            if (i == 1) first = read("row.xls");
            if (i == 1 || i == 100 || i == jobs || i % 250 == 0) {
                System.gc();
                System.out.printf("%5d %9d %11.1f%n", i, rssKb(), (System.nanoTime() - t0) / 1e6 / i);
            }
        }
        verbose = true;
        check(Arrays.equals(first, read("row.xls")), "the last job's table equals the first's");

        // Reference of the long job, run alone.
        text = run(new UseModelThread("Load", "long.sdf", "alone.xls", "Tab", '2', 'l'));
        check(!isError(text), "long job alone: " + firstLine(text));
        byte[] alone = read("alone.xls");

        // 2. Two threads at once: a second job while one runs...
        for (int round = 0; round < 5; round++) {
            UseModelThread a = new UseModelThread("Load", "long.sdf", "a.xls", "Tab", '2', 'l');
            Started started = new Started();
            a.setListener(started);
            a.start();
            started.latch.await();
            Thread.sleep(rnd.nextInt(200));
            long s = System.nanoTime();
            String busy = run(new TestModelThread("Load", "one.sdf", '2', 'l'));
            long ms = (System.nanoTime() - s) / 1_000_000;
            check(busy.startsWith(BUSY) && ms < 1000, "second job refused at once (" + ms + " ms): " + busy);
            a.join();
            check(!isError(a.getResult()) && Arrays.equals(alone, read("a.xls")),
                  "the running job is unharmed: " + firstLine(a.getResult()));
        }
        // ... and two started at the same moment: one runs, the other is refused.
        for (int round = 0; round < 10; round++) {
            CyclicBarrier barrier = new CyclicBarrier(2);
            String[] out = new String[2];
            Thread[] th = new Thread[2];
            for (int k = 0; k < 2; k++) {
                final int kk = k;
                th[k] = new Thread(() -> {
                    try {
                        UseModelThread u = new UseModelThread("Load", "query.sdf", "both" + kk + ".xls", "Tab", '2', 'l');
                        barrier.await();
                        u.run();  // on this thread, so that both calls start together
                        out[kk] = u.getResult();
                    } catch (Exception e) {
                        out[kk] = "exception " + e;
                    }
                });
                th[k].start();
            }
            for (Thread t : th) t.join();
            int ran = 0, refused = 0;
            for (int k = 0; k < 2; k++) {
                if (out[k] != null && out[k].startsWith(BUSY)) refused++;
                else if (!isError(out[k]) && Arrays.equals(first, read("both" + k + ".xls"))) ran++;
            }
            // Both may run when the first ends before the second starts.
            check(ran == 2 || (ran == 1 && refused == 1), "started together: " + firstLine(out[0]) + " | " + firstLine(out[1]));
            for (int k = 0; k < 2; k++) Files.deleteIfExists(Paths.get("both" + k + ".xls"));
        }

        // 3. Stop requests at random moments, also before a job starts and
        // after it ended.
        long longMs;
        {
            long s = System.nanoTime();
            run(new UseModelThread("Load", "long.sdf", "t.xls", "Tab", '2', 'l'));
            longMs = (System.nanoTime() - s) / 1_000_000;
        }
        int stopped = 0, finished = 0;
        for (int i = 0; i < stops; i++) {
            UseModelThread u = new UseModelThread("Load", "long.sdf", "stop.xls", "Tab", '2', 'l');
            int when = rnd.nextInt((int) Math.max(1, longMs + 50));
            if (i % 10 == 0) u.abortKernel();  // before it starts: forgotten by the new job
            u.start();
            Thread.sleep(when);
            u.abortKernel();
            u.join();
            String r = u.getResult();
            if (STOPPED.equals(r)) stopped++;
            else if (!isError(r)) finished++;
            else check(false, "job ended with " + r);
            if (i % 10 == 5) u.abortKernel();  // after it ended
            String next = run(new TestModelThread("Load", "one.sdf", '2', 'l'));
            if (isError(next)) check(false, "job after a stop at " + when + " ms: " + next);
        }
        check(stopped + finished == stops, "random stops: " + stopped + " stopped, " + finished + " finished, of " + stops);
        text = run(new UseModelThread("Load", "query.sdf", "end.xls", "Tab", '2', 'l'));
        check(!isError(text) && Arrays.equals(first, read("end.xls")), "after all the stops the results are the same");
        System.gc();
        System.out.println("VmRSS at the end: " + rssKb() + " kB");

        System.out.println(failures == 0 ? "all load checks passed" : failures + " load checks failed");
        System.exit(failures == 0 ? 0 : 1);
    }

    static String firstLine(String s) {
        if (s == null) return "null";
        int i = s.indexOf('\n');
        return i < 0 ? s : s.substring(0, i);
    }
}

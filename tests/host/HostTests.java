// Drives the library through the real JVM host classes: a model built from a
// small training file, the use, test and ranking jobs, the callbacks, an
// abort from another thread and a second job refused while one runs.
// Run from a working directory holding Data/Global and the fixture files
// that run.sh prepares; exits non-zero on the first failed check.
import Brisold.ORVANE.KernelThread;
import Brisold.ORVANE.NewModelThread;
import Brisold.ORVANE.TestModelThread;
import Brisold.ORVANE.UseModelThread;
import Brisold.Ranking.RankingThread;

import java.io.File;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

public class HostTests {
    static int failures = 0;

    static void check(boolean ok, String what) {
        System.out.println((ok ? "ok   " : "FAIL ") + what);
        if (!ok) failures++;
    }

    static final class Recorder implements KernelThread.Listener {
        final List<String> messages = new ArrayList<>();
        final AtomicInteger spins = new AtomicInteger();
        public synchronized void show(String m) { messages.add(m); }
        synchronized boolean reports(String part) {
            for (String m : messages)
                if (m.contains(part)) return true;
            return false;
        }
        public void spin() { spins.incrementAndGet(); }
    }

    static String run(KernelThread t, Recorder r) throws InterruptedException {
        if (r != null) t.setListener(r);
        t.start();
        t.join();
        return t.getResult();
    }

    public static void main(String[] args) throws Exception {
        // A model from the training fixture.
        Recorder rec = new Recorder();
        String text = run(new NewModelThread("Small", "train.sdf", "LOGKOW", "", "", "", '2', 'l'), rec);
        System.out.println(text);
        check(!text.startsWith("Error"), "new model builds: " + firstLine(text));
        check(rec.messages.contains("Calculation started"), "new model reports its stages");
        check(new File("Data/Small/t_pls_2s").isFile(), "new model writes its global scores");

        // Use, with the callbacks counted against the elapsed time.
        rec = new Recorder();
        long t0 = System.nanoTime();
        text = run(new UseModelThread("Small", "query.sdf", "out.xls", "Tab", '2', 'L'), rec);
        long ms = (System.nanoTime() - t0) / 1_000_000;
        System.out.println(text);
        check(!text.startsWith("Error"), "use model runs: " + firstLine(text));
        check(new File("out.xls").isFile() && new File("out.xls.rnk").isFile(),
              "letter L writes the table and the ranking file");
        check(rec.spins.get() <= ms / 64 + 2, "at most one spin per 64 ms (" + rec.spins.get() + " in " + ms + " ms)");

        // Test variant on one entry: the one-entry text, no file.
        text = run(new TestModelThread("Small", "one.sdf", '2', 'l'), null);
        System.out.println(text);
        check(!text.startsWith("Error") && !text.contains("Details saved"), "test variant returns the one-entry text");

        // Ranking variant: only the ranking file.
        text = run(new RankingThread("Small", "query.sdf", "only.rnk", "Tab", '2', 'l'), null);
        check(!text.startsWith("Error") && new File("only.rnk").isFile(), "ranking writes its file: " + firstLine(text));

        // A model that does not exist.
        text = run(new UseModelThread("NoSuchModel", "query.sdf", "x.xls", "Tab", '2', 'l'), null);
        check(text.equals("Error: Can't open matrix file"), "missing model: " + text);

        // Abort from another thread while a long use-model job runs.
        UseModelThread longJob = new UseModelThread("Small", "long.sdf", "long.xls", "Tab", '2', 'l');
        Recorder longRec = new Recorder();
        longJob.setListener(longRec);
        longJob.start();
        // Until it is at work on its records (it reports every 100), at most
        // a minute: a fixed wait could find it not started yet on a loaded
        // machine, or already done on a fast one.
        long deadline = System.nanoTime() + 60_000_000_000L;
        while (longJob.isAlive() && !longRec.reports("structures processed") && System.nanoTime() < deadline)
            Thread.sleep(5);
        // A second job while the first runs is refused at once.
        String busy = run(new TestModelThread("Small", "one.sdf", '2', 'l'), null);
        check(busy.startsWith("Error: Another calculation is running"), "second job refused: " + busy);
        longJob.abortKernel();
        long abortedAt = System.nanoTime();
        longJob.join();
        long stopMs = (System.nanoTime() - abortedAt) / 1_000_000;
        check(stopMs < 1000, "the job stops soon after the request (" + stopMs + " ms)");
        check(longRec.spins.get() > 0, "a long job ticks (" + longRec.spins.get() + " spins)");
        check("Calculation stopped by user".equals(longJob.getResult()), "abort stops the job: " + longJob.getResult());

        // The next job works again.
        text = run(new TestModelThread("Small", "one.sdf", '2', 'l'), null);
        check(!text.startsWith("Error"), "a job after the abort works");

        System.out.println(failures == 0 ? "all host checks passed" : failures + " host checks failed");
        System.exit(failures == 0 ? 0 : 1);
    }

    static String firstLine(String s) {
        int i = s.indexOf('\n');
        return i < 0 ? s : s.substring(0, i);
    }
}

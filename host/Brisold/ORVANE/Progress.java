// Shows a job's progress on standard error. On a terminal: one line redrawn
// in place, with a bar of the structures done out of the input's count, the
// rate and the time left (fed by the job's own "N structures processed"
// messages and its activity ticks). Elsewhere: each message on a line.
package Brisold.ORVANE;

import java.io.PrintStream;

final class Progress implements KernelThread.Listener {
    private static final int BAR = 30;
    private final PrintStream out;
    private final boolean terminal;
    private final long total;        // records of the input, 0 when unknown
    private final long start = System.nanoTime();
    private String stage = "";
    private long done;
    private long lastDraw;
    private int spinner;
    private boolean drawn;

    Progress(PrintStream out, boolean terminal, long total) {
        this.out = out;
        this.terminal = terminal;
        this.total = total;
    }

    @Override
    public synchronized void show(String message) {
        long n = parseDone(message);
        if (n >= 0) done = n;
        else stage = message;
        if (terminal) {
            draw(true);
        } else {
            out.println(message);
            out.flush();
        }
    }

    @Override
    public synchronized void spin() {
        spinner++;
        if (terminal) draw(false);
    }

    synchronized void finish() {
        if (terminal && drawn) {
            out.print("\r\033[K");
        }
        out.flush();
    }

    static long parseDone(String message) {
        String suffix = " structures processed";
        if (message == null || !message.endsWith(suffix)) return -1;
        try {
            return Long.parseLong(message.substring(0, message.length() - suffix.length()).trim());
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    private void draw(boolean force) {
        long now = System.nanoTime();
        if (!force && now - lastDraw < 200_000_000L) return;
        lastDraw = now;
        double secs = (now - start) / 1e9;
        StringBuilder line = new StringBuilder("\r\033[K");
        line.append("|/-\\".charAt(spinner & 3)).append(' ');
        if (total > 0 && done > 0) {
            int filled = (int) Math.min(BAR, BAR * done / total);
            line.append('[');
            for (int i = 0; i < BAR; i++) line.append(i < filled ? '#' : '.');
            line.append("] ").append(done).append('/').append(total).append(" structures");
            double rate = done / Math.max(secs, 1e-3);
            line.append(String.format("  %.0f/s", rate));
            if (done < total) line.append("  left ").append(clock((total - done) / Math.max(rate, 1e-9)));
        } else {
            line.append(stage);
        }
        line.append("  ").append(clock(secs));
        out.print(line);
        out.flush();
        drawn = true;
    }

    private static String clock(double secs) {
        long s = Math.round(secs);
        return String.format("%d:%02d", s / 60, s % 60);
    }
}

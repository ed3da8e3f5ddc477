// Shows a job's progress on standard error: each stage message on a line of
// its own.
package Brisold.ORVANE;

import java.io.PrintStream;

final class Progress implements KernelThread.Listener {
    private final PrintStream out;

    Progress(PrintStream out) {
        this.out = out;
    }

    @Override
    public synchronized void show(String message) {
        out.println(message);
        out.flush();
    }

    @Override
    public void spin() {}

    synchronized void finish() {
        out.flush();
    }
}

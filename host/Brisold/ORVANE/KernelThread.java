// Common ground of the host's worker threads: each runs one library job on
// its own thread, receives the library's progress callbacks and keeps the
// job's result text.
package Brisold.ORVANE;

public abstract class KernelThread extends Thread {
    /** Receives what the library reports while a job runs. */
    public interface Listener {
        void show(String message);
        void spin();
    }

    static {
        System.loadLibrary("Orvane");
    }

    private volatile Listener listener;
    private volatile String result;

    protected KernelThread(String name) {
        super(name);
    }

    public void setListener(Listener l) {
        listener = l;
    }

    /** The text the job returned, or null while it runs. */
    public String getResult() {
        return result;
    }

    /** Asks the running job to stop at its next activity tick. */
    public abstract void abortKernel();

    protected abstract String runKernel();

    @Override
    public final void run() {
        result = runKernel();
    }

    /** Called by the library with each progress message. */
    public void CallbackShow(String message) {
        Listener l = listener;
        if (l != null) l.show(message);
    }

    /** Called by the library at most every 64 ms while a job runs. */
    public void CallbackSpin(String unused) {
        Listener l = listener;
        if (l != null) l.spin();
    }
}

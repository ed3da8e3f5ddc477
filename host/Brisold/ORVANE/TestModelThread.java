// Worker thread that tests a model on an SD file: the estimation without any
// file; for a single entry the text is that molecule's full result.
package Brisold.ORVANE;

public class TestModelThread extends KernelThread {
    private final String model, sdf;
    private final char dimension, method;

    public TestModelThread(String model, String sdf, char dimension, char method) {
        super("test-model");
        this.model = model;
        this.sdf = sdf;
        this.dimension = dimension;
        this.method = method;
    }

    public native String JNIUseModel(String model, String sdf, String unused1, String unused2,
                                     char dimension, char method);

    @Override
    protected String runKernel() {
        return JNIUseModel(model, sdf, "", "", dimension, method);
    }

    /** The test job has no abort method of its own; the stop flag is shared. */
    @Override
    public void abortKernel() {
        new UseModelThread("", "", "", "", '2', 'l').JNIAbortKernel();
    }
}

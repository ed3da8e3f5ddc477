// Worker thread that estimates an SD file with a model and writes the results
// table (and, with the method letter 'L', a ranking file beside it).
package Brisold.ORVANE;

public class UseModelThread extends KernelThread {
    private final String model, sdf, results, delimiter;
    private final char dimension, method;

    public UseModelThread(String model, String sdf, String results, String delimiter,
                          char dimension, char method) {
        super("use-model");
        this.model = model;
        this.sdf = sdf;
        this.results = results;
        this.delimiter = delimiter;
        this.dimension = dimension;
        this.method = method;
    }

    public native String JNIUseModel(String model, String sdf, String results, String delimiter,
                                     char dimension, char method);

    public native void JNIAbortKernel();

    @Override
    protected String runKernel() {
        return JNIUseModel(model, sdf, results, delimiter, dimension, method);
    }

    @Override
    public void abortKernel() {
        JNIAbortKernel();
    }
}

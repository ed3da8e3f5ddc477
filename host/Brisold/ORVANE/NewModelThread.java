// Worker thread that builds a new model.
package Brisold.ORVANE;

public class NewModelThread extends KernelThread {
    private final String model, sdf, keyword, kow, dbModel, delimiter;
    private final char dimension, method;

    public NewModelThread(String model, String sdf, String keyword, String kow, String dbModel,
                          String delimiter, char dimension, char method) {
        super("new-model");
        this.model = model;
        this.sdf = sdf;
        this.keyword = keyword;
        this.kow = kow;
        this.dbModel = dbModel;
        this.delimiter = delimiter;
        this.dimension = dimension;
        this.method = method;
    }

    public native String JNINewModel(String model, String sdf, String keyword, String kow,
                                     String dbModel, String delimiter, char dimension, char method);

    public native void JNIAbortKernel();

    @Override
    protected String runKernel() {
        return JNINewModel(model, sdf, keyword, kow, dbModel, delimiter, dimension, method);
    }

    @Override
    public void abortKernel() {
        JNIAbortKernel();
    }
}

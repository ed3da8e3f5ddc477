// Worker thread that ranks the molecules of an SD file into a ranking file.
package Brisold.Ranking;

import Brisold.ORVANE.KernelThread;

public class RankingThread extends KernelThread {
    private final String model, sdf, ranking, delimiter;
    private final char dimension, method;

    public RankingThread(String model, String sdf, String ranking, String delimiter,
                         char dimension, char method) {
        super("ranking");
        this.model = model;
        this.sdf = sdf;
        this.ranking = ranking;
        this.delimiter = delimiter;
        this.dimension = dimension;
        this.method = method;
    }

    public native String JNIUseModel(String model, String sdf, String ranking, String delimiter,
                                     char dimension, char method);

    public native void JNIAbortKernel();

    @Override
    protected String runKernel() {
        return JNIUseModel(model, sdf, ranking, delimiter, dimension, method);
    }

    @Override
    public void abortKernel() {
        JNIAbortKernel();
    }
}

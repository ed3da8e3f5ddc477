// A stand-in host class that lacks CallbackSpin.
package Brisold.ORVANE;

public class UseModelThread {
    static {
        System.loadLibrary("Orvane");
    }

    public native String JNIUseModel(String model, String sdf, String results, String delimiter,
                                     char dimension, char method);

    public void CallbackShow(String message) {}
}

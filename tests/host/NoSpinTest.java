// A host class without CallbackSpin: every run method must refuse the job.
import Brisold.ORVANE.UseModelThread;

public class NoSpinTest {
    public static void main(String[] args) {
        String text = new UseModelThread().JNIUseModel("Small", "one.sdf", "x.xls", "Tab", '2', 'l');
        boolean ok = "Error: Can't get java CallbackSpin method ID!".equals(text);
        System.out.println((ok ? "ok   " : "FAIL ") + "host without CallbackSpin: " + text);
        System.exit(ok ? 0 : 1);
    }
}

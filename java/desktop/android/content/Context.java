package android.content;

import android.content.pm.PackageManager;
import android.telephony.TelephonyManager;
import com.hotlaunch.desktop.Phone;

/** Desktop stand-in: the context calls the launcher makes, answered by the desktop phone. */
public class Context {
  public static final String TELEPHONY_SERVICE = "phone";

  private final ContentResolver resolver = new ContentResolver();

  public Object getSystemService(String name) {
    Phone.record("getSystemService " + name);
    return TELEPHONY_SERVICE.equals(name) ? new TelephonyManager() : null;
  }

  public ContentResolver getContentResolver() {
    return resolver;
  }

  public String getPackageName() {
    return Phone.packageName();
  }

  public PackageManager getPackageManager() {
    return new PackageManager();
  }

  /** The launch intent of this app starts it afresh (a new host process). */
  public void startActivity(Intent intent) {
    Phone.record(
        "startActivity package="
            + intent.getPackage()
            + " flags=0x"
            + Integer.toHexString(intent.getFlags()));
    if (!Phone.recordOnly() && Phone.packageName().equals(intent.getPackage())) Phone.relaunch();
  }
}

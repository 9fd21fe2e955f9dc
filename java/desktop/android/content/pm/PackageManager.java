package android.content.pm;

import android.content.Intent;
import com.hotlaunch.desktop.Phone;

/** Desktop stand-in: knows the launch intent of this app only. */
public class PackageManager {
  public Intent getLaunchIntentForPackage(String packageName) {
    Phone.record("getLaunchIntentForPackage " + packageName);
    if (!Phone.packageName().equals(packageName)) return null;
    return new Intent().setPackage(packageName);
  }
}

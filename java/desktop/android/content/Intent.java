package android.content;

import com.hotlaunch.desktop.Phone;

/** Desktop stand-in: an intent with a target package and flags. */
public class Intent {
  public static final int FLAG_ACTIVITY_CLEAR_TOP = 0x04000000;
  public static final int FLAG_ACTIVITY_NEW_TASK = 0x10000000;

  private String packageName;
  private int flags;

  public Intent setPackage(String name) {
    packageName = name;
    return this;
  }

  public String getPackage() {
    return packageName;
  }

  public Intent addFlags(int added) {
    Phone.record("addFlags 0x" + Integer.toHexString(added));
    flags |= added;
    return this;
  }

  public int getFlags() {
    return flags;
  }
}

package android.provider;

import android.content.ContentResolver;
import com.hotlaunch.desktop.Phone;

/** Desktop stand-in: the secure settings, of which the desktop phone knows the Android id. */
public final class Settings {
  private Settings() {}

  public static final class Secure {
    public static final String ANDROID_ID = "android_id";

    private Secure() {}

    public static String getString(ContentResolver resolver, String name) {
      if (resolver == null) throw new NullPointerException("resolver");
      return ANDROID_ID.equals(name) ? Phone.androidId() : null;
    }
  }
}

package android.app;

import android.content.Context;
import com.hotlaunch.desktop.Phone;

/** Desktop stand-in: an activity that can be finished. */
public class Activity extends Context {
  private boolean finishing;

  public void finish() {
    Phone.record("finish");
    synchronized (this) {
      finishing = true;
    }
    Phone.finishActivity();
  }

  public synchronized boolean isFinishing() {
    return finishing;
  }
}

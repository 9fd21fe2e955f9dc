package android.os;

import com.hotlaunch.desktop.Phone;

/** Desktop stand-in: this process's id, and ending it. */
public final class Process {
  private Process() {}

  public static int myPid() {
    return (int) ProcessHandle.current().pid();
  }

  /**
   * Ends this process at once, as a kill does: nothing else runs. Like an app on a phone,
   * it cannot end other processes; their ids are only traced.
   */
  public static void killProcess(int pid) {
    Phone.record("killProcess " + pid);
    if (!Phone.recordOnly() && pid == myPid()) Runtime.getRuntime().halt(0);
  }
}

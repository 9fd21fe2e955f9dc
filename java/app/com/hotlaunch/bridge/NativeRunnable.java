package com.hotlaunch.bridge;

/**
 * A Runnable whose body is native code, made by the engine's Java bridge. The body runs
 * once, on the thread that calls run(); later calls do nothing.
 */
public final class NativeRunnable implements Runnable {
  private long handle;

  private NativeRunnable(long handle) {
    this.handle = handle;
  }

  @Override
  public void run() {
    long body;
    synchronized (this) {
      body = handle;
      handle = 0;
    }
    if (body != 0) runNative(body);
  }

  private static native void runNative(long handle);
}

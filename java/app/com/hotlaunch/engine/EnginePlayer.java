package com.hotlaunch.engine;

import android.app.Activity;

/** The engine's player class: the app's current activity, and messages to the engine. */
public final class EnginePlayer {
  /** The activity the engine runs in; the launcher's Android calls go to it. */
  public static Activity currentActivity;

  private EnginePlayer() {}

  /**
   * Queues a message for the method {@code method} of the scene object {@code object}; the
   * engine delivers it on its main thread at the start of its next frame. Safe from any
   * thread.
   */
  public static native void SendMessage(String object, String method, String text);
}

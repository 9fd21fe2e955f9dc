package com.hotlaunch.bridgetest;

import android.app.Activity;
import com.hotlaunch.engine.EnginePlayer;

/** Current activities for the tests that the app's activity is not. */
public final class Activities {
  private Activities() {}

  /** An activity with none of the game activity's methods. */
  public static void installBare() {
    EnginePlayer.currentActivity = new Activity();
  }
}

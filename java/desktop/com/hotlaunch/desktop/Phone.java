package com.hotlaunch.desktop;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The phone that the desktop stand-ins of the Android classes answer for. By default it
 * answers nothing (every identifier absent); the host sets it from a device profile. It
 * keeps a trace of what was asked of it, one line per call, each led by the calling
 * thread's name.
 *
 * <p>A relaunch is real by default: the launch intent starts a fresh host process with
 * this one's command line and killProcess of this process's id ends it. In record mode
 * both are only traced.
 */
public final class Phone {
  public static final int TEXT = Answer.TEXT;
  public static final int ABSENT = Answer.ABSENT;
  public static final int ERROR = Answer.ERROR;
  public static final String DEFAULT_PACKAGE = "com.hotlaunch.desktop";

  private static final Answer[] imei = {Answer.NOTHING, Answer.NOTHING};
  private static Answer meid = Answer.NOTHING;
  private static Answer androidId = Answer.NOTHING;
  private static String packageName = DEFAULT_PACKAGE;
  private static boolean recordOnly;
  private static boolean echo;
  private static Runnable onFinish;
  private static CountDownLatch finished = new CountDownLatch(1);
  private static final List<String> trace = new ArrayList<>();

  private Phone() {}

  public static synchronized void setImei(int slot, int kind, String text) {
    imei[slot] = Answer.of(kind, text);
  }

  public static synchronized void setMeid(int kind, String text) {
    meid = Answer.of(kind, text);
  }

  public static synchronized void setAndroidId(int kind, String text) {
    androidId = Answer.of(kind, text);
  }

  public static synchronized void setPackageName(String name) {
    packageName = name;
  }

  /** Record a relaunch instead of starting a process and ending this one. */
  public static synchronized void setRecordOnly(boolean record) {
    recordOnly = record;
  }

  /** Also print every traced call on stderr. */
  public static synchronized void setEcho(boolean on) {
    echo = on;
  }

  /** Runs on the thread that finishes the activity, before it counts as finished. */
  public static synchronized void setOnFinish(Runnable hook) {
    onFinish = hook;
  }

  public static synchronized String trace() {
    return String.join("\n", trace);
  }

  public static synchronized void clearTrace() {
    trace.clear();
  }

  /** The trace so far, cleared in the same step, so a call traced meanwhile is not lost. */
  public static synchronized String takeTrace() {
    String taken = String.join("\n", trace);
    trace.clear();
    return taken;
  }

  public static void record(String call) {
    String line = Thread.currentThread().getName() + ": " + call;
    boolean print;
    synchronized (Phone.class) {
      trace.add(line);
      print = echo;
    }
    if (print) System.err.println("[android] " + line);
  }

  public static String imei(int slot) {
    record("getImei " + slot);
    Answer answer;
    synchronized (Phone.class) {
      answer = slot >= 0 && slot < imei.length ? imei[slot] : Answer.NOTHING;
    }
    return answer.get();
  }

  public static String meid() {
    record("getMeid");
    Answer answer;
    synchronized (Phone.class) {
      answer = meid;
    }
    return answer.get();
  }

  public static String androidId() {
    record("getString android_id");
    Answer answer;
    synchronized (Phone.class) {
      answer = androidId;
    }
    return answer.get();
  }

  public static synchronized String packageName() {
    return packageName;
  }

  public static synchronized boolean recordOnly() {
    return recordOnly;
  }

  /** The activity is finishing: the host's hook runs, then waiters go on. */
  public static void finishActivity() {
    Runnable hook;
    CountDownLatch latch;
    synchronized (Phone.class) {
      hook = onFinish;
      onFinish = null;
      latch = finished;
    }
    try {
      if (hook != null) hook.run();
    } finally {
      latch.countDown();
    }
  }

  /**
   * Starts a fresh host process with this one's command line, once the activity has
   * finished (so the host has saved what it keeps) or after five seconds.
   */
  public static void relaunch() {
    CountDownLatch latch;
    synchronized (Phone.class) {
      latch = finished;
    }
    try {
      latch.await(5, TimeUnit.SECONDS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    ProcessHandle.Info info = ProcessHandle.current().info();
    List<String> command = new ArrayList<>();
    command.add(info.command().orElseThrow(() -> new IllegalStateException("no command line")));
    info.arguments().ifPresent(arguments -> command.addAll(List.of(arguments)));
    try {
      new ProcessBuilder(command).inheritIO().start();
    } catch (java.io.IOException e) {
      throw new IllegalStateException("cannot start " + command.get(0) + ": " + e.getMessage(), e);
    }
  }
}

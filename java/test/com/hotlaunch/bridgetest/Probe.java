package com.hotlaunch.bridgetest;

/** What the bridge tests call: one member per case they check. */
public class Probe {
  public static final int ANSWER = 42;
  public static int counter;
  public static Probe shared = new Probe("shared");
  public static Probe none;
  public static String label = "label";
  public int instanceField = 7;

  private final String name;

  public Probe() {
    this("unnamed");
  }

  public Probe(String name) {
    this.name = name;
  }

  public Probe(int number) {
    this("number " + number);
  }

  public String name() {
    return name;
  }

  public Probe self() {
    return this;
  }

  public Probe renamed(String suffix) {
    return new Probe(name + suffix);
  }

  public static String echo(String text) {
    return text;
  }

  public static String nothing() {
    return null;
  }

  public static String empty() {
    return "";
  }

  public static int add(int a, int b) {
    return a + b;
  }

  public static boolean not(boolean value) {
    return !value;
  }

  public static float half(float value) {
    return value / 2;
  }

  public static long big() {
    return 1L << 40;
  }

  public static double precise() {
    return 0.1;
  }

  public static CharSequence chars() {
    return "chars";
  }

  public static Object notAText() {
    return Integer.valueOf(3);
  }

  public static int count() {
    return ++counter;
  }

  public static String pick(Object value) {
    return "Object";
  }

  public static String pick(CharSequence value) {
    return "CharSequence";
  }

  public static String pick(String value) {
    return "String";
  }

  public static String pick(int value) {
    return "int";
  }

  public static String pick(Probe value) {
    return "Probe";
  }

  public static String describe(Probe probe) {
    return probe == null ? "null" : probe.name;
  }

  public static boolean isNull(String text) {
    return text == null;
  }

  public static void fail(String message) {
    throw new IllegalStateException(message);
  }

  public static void failWithoutMessage() {
    throw new UnsupportedOperationException();
  }

  public static void run(Runnable body) {
    body.run();
  }

  public static void runTwice(Runnable body) {
    body.run();
    body.run();
  }

  public static String runOnThread(Runnable body) throws InterruptedException {
    final Throwable[] failure = new Throwable[1];
    Thread thread = new Thread(body, "probe-thread");
    thread.setUncaughtExceptionHandler((t, e) -> failure[0] = e);
    thread.start();
    thread.join();
    return failure[0] == null ? null : failure[0].getClass().getName() + ": " + failure[0].getMessage();
  }

  /** The UTF-16 code units of {@code text}, as hexadecimal numbers. */
  public static String units(String text) {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < text.length(); ++i) {
      if (i > 0) out.append(' ');
      out.append(Integer.toHexString(text.charAt(i)));
    }
    return out.toString();
  }

  public static String fromUnits(String hex) {
    StringBuilder out = new StringBuilder();
    for (String unit : hex.split(" ")) out.append((char) Integer.parseInt(unit, 16));
    return out.toString();
  }
}

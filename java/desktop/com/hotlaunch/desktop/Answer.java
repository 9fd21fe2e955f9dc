package com.hotlaunch.desktop;

/** One answer of the desktop phone: a text, null, or a Java exception with a message. */
final class Answer {
  static final int TEXT = 0;
  static final int ABSENT = 1;
  static final int ERROR = 2;
  static final Answer NOTHING = new Answer(ABSENT, null);

  private final int kind;
  private final String text;

  private Answer(int kind, String text) {
    this.kind = kind;
    this.text = text;
  }

  static Answer of(int kind, String text) {
    if (kind != TEXT && kind != ABSENT && kind != ERROR)
      throw new IllegalArgumentException("answer kind " + kind);
    return kind == ABSENT ? NOTHING : new Answer(kind, text == null ? "" : text);
  }

  /** The text, null, or a SecurityException (what a phone throws without a permission). */
  String get() {
    if (kind == ERROR) throw new SecurityException(text);
    return text;
  }
}

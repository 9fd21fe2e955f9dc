package com.hotlaunch.desktop;

import com.hotlaunch.app.ChannelSdk;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * A channel SDK for the desktop that answers as a device profile says: its init answers
 * at given frames, and each request that has an answer gets it a given number of frames
 * later. The host calls {@link #frame} before every engine frame.
 */
public final class ProfileChannelSdk implements ChannelSdk {
  private static final class Reply {
    final String text;
    final int afterFrames;

    Reply(String text, int afterFrames) {
      this.text = text;
      this.afterFrames = afterFrames;
    }
  }

  private static final class Due {
    final long frame;
    final String request; // null for an init answer
    final String text;
    final boolean ok;

    Due(long frame, String request, String text, boolean ok) {
      this.frame = frame;
      this.request = request;
      this.text = text;
      this.ok = ok;
    }
  }

  private final Map<String, Reply> replies = new HashMap<>();
  private final List<Due> pending = new ArrayList<>();
  private Answer packageId = Answer.NOTHING;
  private Replies target;
  private long frame;

  /** The answer to {@code method}, {@code afterFrames} frames after the call. */
  public synchronized void setAnswer(String method, String text, int afterFrames) {
    replies.put(method, new Reply(text, afterFrames));
  }

  /** An init answer (ready or failed) at engine frame {@code atFrame}. */
  public synchronized void planInit(int atFrame, boolean ok) {
    pending.add(new Due(atFrame, null, null, ok));
  }

  public synchronized void setPackageId(int kind, String text) {
    packageId = Answer.of(kind, text);
  }

  @Override
  public synchronized void start(Replies replies) {
    target = replies;
  }

  @Override
  public void request(String method, String argument) {
    Phone.record("activity " + method + (argument == null ? "()" : "(" + argument + ")"));
    synchronized (this) {
      Reply reply = replies.get(method);
      if (reply != null) pending.add(new Due(frame + reply.afterFrames, method, reply.text, true));
    }
  }

  @Override
  public String packageId() {
    Phone.record("activity GetPackageId()");
    Answer answer;
    synchronized (this) {
      answer = packageId;
    }
    return answer.get();
  }

  @Override
  public void extra(String method, String argument) {
    Phone.record("activity " + method + (argument == null ? "()" : "(" + argument + ")"));
  }

  /** Before engine frame {@code number}: sends every answer due by then, in order. */
  public void frame(int number) {
    List<Due> due = new ArrayList<>();
    Replies to;
    synchronized (this) {
      frame = number;
      to = target;
      pending.removeIf(
          d -> {
            if (d.frame > number) return false;
            due.add(d);
            return true;
          });
    }
    if (to == null) return;
    for (Due d : due) {
      if (d.request == null) to.initialised(d.ok);
      else to.answer(d.request, d.text);
    }
  }
}

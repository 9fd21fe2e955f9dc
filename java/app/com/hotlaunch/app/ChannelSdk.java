package com.hotlaunch.app;

/** The publisher's SDK as the game's activity drives it. */
public interface ChannelSdk {
  /** Where the SDK's answers go. */
  interface Replies {
    /** The SDK is ready ({@code ok}) or could not start. */
    void initialised(boolean ok);

    /**
     * The answer to a request: "Login", "Logout", "Pay", "startPhoto" or "QuitGame".
     */
    void answer(String request, String text);
  }

  void start(Replies replies);

  /** A request that is answered later; {@code argument} is null for those without one. */
  void request(String method, String argument);

  /** The channel identifier the servers receive. */
  String packageId();

  /** A call that is not answered: "showPrivacy", "LoginResponse", "DySdkLog". */
  void extra(String method, String argument);
}

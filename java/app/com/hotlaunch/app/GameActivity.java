package com.hotlaunch.app;

import android.app.Activity;
import com.hotlaunch.engine.EnginePlayer;

/**
 * The game's activity: it hosts the engine and the publisher's SDK. Once the SDK is ready
 * it tells the launcher (OnSdkInitSuccess, which starts the launch, or OnSdkInitFail); the
 * launcher's channel build calls the methods below, and the SDK's answers go back as
 * messages to the SDK manager's object, delivered on the engine's main thread.
 */
public class GameActivity extends Activity {
  /** The scene object that carries the launcher component. */
  public static final String LAUNCHER_OBJECT = "LoadDll";
  /** The SDK manager's scene object. */
  public static final String SDK_MANAGER_OBJECT = "B_SDKManager";

  private final ChannelSdk sdk;

  public GameActivity(ChannelSdk sdk) {
    this.sdk = sdk;
  }

  /** Becomes the engine's current activity and starts the SDK. */
  public void onCreate() {
    EnginePlayer.currentActivity = this;
    sdk.start(
        new ChannelSdk.Replies() {
          @Override
          public void initialised(boolean ok) {
            EnginePlayer.SendMessage(
                LAUNCHER_OBJECT, ok ? "OnSdkInitSuccess" : "OnSdkInitFail", "");
          }

          @Override
          public void answer(String request, String text) {
            String entryPoint = entryPointFor(request);
            if (entryPoint != null)
              EnginePlayer.SendMessage(SDK_MANAGER_OBJECT, entryPoint, text == null ? "" : text);
          }
        });
  }

  /** The SDK manager's entry point that takes the answer to {@code request}. */
  public static String entryPointFor(String request) {
    switch (request) {
      case "Login":
        return "OnLogin";
      case "Logout":
        return "OnLogout";
      case "Pay":
        return "OnPurchase";
      case "startPhoto":
        return "OnOpenAlbumResult";
      case "QuitGame":
        return "OnExitNoUI";
      default:
        return null;
    }
  }

  public void Login() {
    sdk.request("Login", null);
  }

  public void Logout() {
    sdk.request("Logout", null);
  }

  public void Pay(String productJson) {
    sdk.request("Pay", productJson);
  }

  public void startPhoto() {
    sdk.request("startPhoto", null);
  }

  public void QuitGame() {
    sdk.request("QuitGame", null);
  }

  public String GetPackageId() {
    return sdk.packageId();
  }

  public void showPrivacy() {
    sdk.extra("showPrivacy", null);
  }

  public void LoginResponse(String text) {
    sdk.extra("LoginResponse", text);
  }

  public void DySdkLog(String text) {
    sdk.extra("DySdkLog", text);
  }
}

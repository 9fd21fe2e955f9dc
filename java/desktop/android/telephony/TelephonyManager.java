package android.telephony;

import com.hotlaunch.desktop.Phone;

/** Desktop stand-in: the phone's IMEI by slot and its MEID. */
public class TelephonyManager {
  public String getImei() {
    return getImei(0);
  }

  public String getImei(int slotIndex) {
    return Phone.imei(slotIndex);
  }

  public String getMeid() {
    return Phone.meid();
  }
}

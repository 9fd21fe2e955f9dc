package android.content;

/** Desktop stand-in: the resolver that the secure settings are read through. */
public class ContentResolver {}

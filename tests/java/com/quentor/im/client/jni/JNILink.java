package com.quentor.im.client.jni;

/** The client's window, sound and shell helpers, as native methods only. */
public class JNILink {
    static {
        System.loadLibrary("kor_Win32");
    }

    public static native int nativeIsIdle(int seconds);
    public static native int nativeIsActive();
    public static native void nativeBlinkWindow(String title);
    public static native void nativeAlwaysOnTop(String title);
    public static native void nativeAlwaysOnTopOff(String title);
    public static native void nativePlaySound(String file);
    public static native void nativePlaySoundStrong(String file);
    public static native int nativeShellExecute(byte[] file);
    public static native long nativeBringWindowToFront(String title);
    public static native long nativeSetActiveWindowEx(long window);
    public static native long nativeGetActiveWindowEx();
}

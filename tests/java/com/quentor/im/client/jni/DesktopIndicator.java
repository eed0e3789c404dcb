package com.quentor.im.client.jni;

import java.util.ArrayList;
import java.util.List;

/**
 * The client's tray indicator as the native library sees it: the field
 * "handler", the native methods, and callbacks that record what arrives, on
 * which thread, and whether that thread is a daemon.
 */
public class DesktopIndicator {
    static {
        System.loadLibrary("kor_Win32");
    }

    private int handler;
    private final List<String> events = new ArrayList<>();
    private volatile String throwOn = "";

    public native void nativeEnable(int image, String tooltip);
    public native void nativeDisable();
    public native boolean nativeSetupPopup(String[] items, int[] types, int defaultItem);
    public native int nativeLoadImage(byte[] path);
    public native void nativeFreeImage(int image);
    public native int getMouseX();
    public native int getMouseY();

    public int handler() {
        return handler;
    }

    /** The callback whose event text equals this throws after recording it. */
    public void throwOn(String event) {
        throwOn = event;
    }

    private void record(String event) {
        Thread t = Thread.currentThread();
        synchronized (events) {
            events.add(event + " on " + t.getName() + (t.isDaemon() ? " (daemon)" : ""));
            events.notifyAll();
        }
        if (event.equals(throwOn))
            throw new IllegalStateException("thrown by the callback of " + event);
    }

    public void fireMousePressed(int button) {
        record("pressed " + button);
    }

    public void fireMouseDblClicked(int button) {
        record("dblclicked " + button);
    }

    public void firePopupClicked(int index) {
        record("popup " + index);
    }

    /** The events so far, once there are at least `count` or `millis` have passed. */
    public String[] awaitEvents(int count, long millis) throws InterruptedException {
        long end = System.nanoTime() + millis * 1_000_000L;
        synchronized (events) {
            while (events.size() < count) {
                long left = (end - System.nanoTime()) / 1_000_000L;
                if (left <= 0)
                    break;
                events.wait(left);
            }
            return events.toArray(new String[0]);
        }
    }
}

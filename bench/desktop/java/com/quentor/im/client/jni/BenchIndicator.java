package com.quentor.im.client.jni;

/** An indicator whose press callback tells the benchmark at once. */
public class BenchIndicator extends DesktopIndicator {
    static native void arrived(int button);

    @Override
    public void fireMousePressed(int button) {
        arrived(button);
    }
}

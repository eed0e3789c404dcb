// The exports of libkor_Win32, declared for programs that call them directly
// (the harnesses that play the JVM).
#pragma once

#include <jni.h>

#include <cstdint>

extern "C" {
// In the Wine tests the image number is an HICON cast to jint, and the notification area then
// holds the icon under that same number as its id.
JNIIMPORT void JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_nativeEnable(JNIEnv *, jobject, jint, jstring);
JNIIMPORT void JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_nativeDisable(JNIEnv *, jobject);
// Takes the item labels, a type per item and a default; the tests mark the separator as an empty
// label of type 2. Returns true once the popup is set up.
JNIIMPORT jboolean JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_nativeSetupPopup(JNIEnv *, jobject,
                                                                                           jobjectArray, jintArray,
                                                                                           jint);
// Takes the file path as bytes and gives -1 for a missing file or one that is not an icon; other
// results are handed back to nativeFreeImage.
JNIIMPORT jint JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_nativeLoadImage(JNIEnv *, jobject, jbyteArray);
JNIIMPORT void JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_nativeFreeImage(JNIEnv *, jobject, jint);
// The Wine test sets the cursor to (300, 200) before posting a click on the icon and reads the
// same point back here.
JNIIMPORT jint JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_getMouseX(JNIEnv *, jobject);
JNIIMPORT jint JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_getMouseY(JNIEnv *, jobject);
// Waits on the mouse for whole intervals of the given seconds and answers 1 or 0; a negative
// interval is treated as zero.
JNIIMPORT jint JNICALL Java_com_quentor_im_client_jni_JNILink_nativeIsIdle(JNIEnv *, jobject, jint);
JNIIMPORT jint JNICALL Java_com_quentor_im_client_jni_JNILink_nativeIsActive(JNIEnv *, jobject);
// A null title matches no window; an empty title matches an untitled one.
JNIIMPORT void JNICALL Java_com_quentor_im_client_jni_JNILink_nativeBlinkWindow(JNIEnv *, jobject, jstring);
JNIIMPORT void JNICALL Java_com_quentor_im_client_jni_JNILink_nativeAlwaysOnTop(JNIEnv *, jobject, jstring);
JNIIMPORT void JNICALL Java_com_quentor_im_client_jni_JNILink_nativeAlwaysOnTopOff(JNIEnv *, jobject, jstring);
JNIIMPORT void JNICALL Java_com_quentor_im_client_jni_JNILink_nativePlaySound(JNIEnv *, jobject, jstring);
JNIIMPORT void JNICALL Java_com_quentor_im_client_jni_JNILink_nativePlaySoundStrong(JNIEnv *, jobject, jstring);
// Takes the file path as bytes: 0 on success, otherwise the error, and 2 for a null file without
// asking the shell. A shell result of 0 comes back as 8.
JNIIMPORT jint JNICALL Java_com_quentor_im_client_jni_JNILink_nativeShellExecute(JNIEnv *, jobject, jbyteArray);
// Returns the foreground window as it was before and leaves it in front.
JNIIMPORT jlong JNICALL Java_com_quentor_im_client_jni_JNILink_nativeBringWindowToFront(JNIEnv *, jobject, jstring);
// Only the low 32 bits of the argument name the window; handles come back sign-extended from 32
// bits.
JNIIMPORT jlong JNICALL Java_com_quentor_im_client_jni_JNILink_nativeSetActiveWindowEx(JNIEnv *, jobject, jlong);
JNIIMPORT jlong JNICALL Java_com_quentor_im_client_jni_JNILink_nativeGetActiveWindowEx(JNIEnv *, jobject);
// The tests expect 0x20000.
JNIIMPORT std::uint32_t RNIGetCompatibleVersion();
}

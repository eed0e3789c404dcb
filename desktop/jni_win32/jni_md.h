// The JDK ships jni_md.h for the platform it runs on only; the JNI types and
// calling convention of a Windows JVM, for the mingw-w64 builds. The JDK's own
// jni.h is platform-neutral and is used as it stands.
#ifndef KOR_JNI_MD_H
#define KOR_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

// Windows is LLP64: long is 32 bits there, as a jint must be.
typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif

// A stand-in for the SDK's <Foundation/Foundation.h>, only for the syntax
// check of the macOS device on a machine without Apple's SDK. It declares the
// part of Foundation that the device uses, as Apple documents it (arm64
// macOS: BOOL is bool, NSUInteger unsigned long), and nothing is ever linked
// against it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#define NS_RETURNS_INNER_POINTER __attribute__((objc_returns_inner_pointer))
#define NS_RETURNS_RETAINED __attribute__((ns_returns_retained))
#define NS_ENUM(type, name) enum name : type name; enum name : type
#define NS_OPTIONS(type, name) type name; enum : type

#ifndef nil
#define nil nullptr
#endif

typedef bool BOOL;
typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef double CFTimeInterval;

NS_ASSUME_NONNULL_BEGIN

@protocol NSObject
@end

@protocol NSCopying
@end

__attribute__((objc_root_class))
@interface NSObject <NSObject>
+ (instancetype)new;
+ (instancetype)alloc;
- (instancetype)init;
@end

@interface NSString : NSObject <NSCopying>
+ (nullable instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
@property(nullable, readonly) const char* UTF8String NS_RETURNS_INNER_POINTER;
@end

@interface NSError : NSObject <NSCopying>
@property(readonly, copy) NSString* localizedDescription;
@end

NS_ASSUME_NONNULL_END

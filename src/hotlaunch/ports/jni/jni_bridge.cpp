/*
 * Calls Java methods, constructors and static fields by name, with no signatures from the caller.
 * Invoke and Construct turn the arguments into JNI values, then Resolve searches the class by
 * reflection for an overload that takes them and caches its id. The JNI call that matches the
 * return type follows, and its result is converted to a C++ value. Env supplies the JNIEnv of the
 * current thread and attaches the thread if needed, so it comes before other JNI work. The caches
 * are shared by all threads under one mutex, and what they keep are global references and ids,
 * since local references end with their frame.
 */
#include "hotlaunch/ports/jni/jni_bridge.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hotlaunch/ports/jni/jni_natives.h"
#include "hotlaunch/ports/jni/jni_support.h"

namespace hotlaunch::platform {

using jni::Check;
using jni::LocalFrame;

namespace {

// What a Java method returns, as far as the JNI call it needs goes.
enum class Kind { Void, Boolean, Byte, Char, Short, Int, Long, Float, Double, Reference };
// In the order of Kind, because KindOf casts an index in this table to a Kind: index 5 is
// java/lang/Integer and Kind::Int is 5. Reference comes last in Kind and has no entry here. The
// names below follow the same order, with one more for Reference.
constexpr const char* kPrimitiveBoxes[] = {
    "java/lang/Void",      "java/lang/Boolean", "java/lang/Byte",
    "java/lang/Character", "java/lang/Short",   "java/lang/Integer",
    "java/lang/Long",      "java/lang/Float",   "java/lang/Double"};
constexpr const char* kKindNames[] = {"void", "boolean", "byte",  "char",   "short",
                                      "int",  "long",    "float", "double", "a reference"};
constexpr size_t kPrimitiveCount = std::size(kPrimitiveBoxes);
// The size of the fixed value arrays in Invoke and Construct, which is why both check the argument
// count first.
constexpr size_t kMaxArgs = 16;
constexpr jint kStaticModifier = 0x0008;  // java.lang.reflect.Modifier.STATIC
// Local references reserved for one call's frame; Invoke and Construct add one per argument, since
// each text argument makes a new Java string.
constexpr jint kCallFrame = 16;

// Lets AttachCurrentThread take JNIEnv** (Android's jni.h) or void** (OpenJDK's).
struct EnvOut {
  JNIEnv* env = nullptr;
  operator JNIEnv**() { return &env; }
  operator void**() { return reinterpret_cast<void**>(&env); }
};

// Detaches, when its thread ends, a thread that the bridge attached.
struct ThreadAttachment {
  JavaVM* vm = nullptr;
  ~ThreadAttachment() {
    if (vm) vm->DetachCurrentThread();
  }
};
// Holds a null vm on a thread that was already attached by someone else, so such a thread is not
// detached here.
thread_local ThreadAttachment t_attachment;

// A local reference is good only on its own thread and until its frame ends; the global one may be
// kept and shared.
jclass GlobalClass(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  Check(env);
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

jmethodID MethodId(JNIEnv* env, jclass type, const char* name, const char* signature) {
  jmethodID id = env->GetMethodID(type, name, signature);
  Check(env);
  return id;
}

// One letter per argument type for the cache key. These are not JNI signature letters: T stands
// for text, and L covers objects of every class, which Cached then tells apart.
char KeyChar(JavaType type) {
  switch (type) {
    case JavaType::Boolean:
      return 'Z';
    case JavaType::Int:
      return 'I';
    case JavaType::Float:
      return 'F';
    case JavaType::Text:
      return 'T';
    default:
      return 'L';
  }
}

// A method or constructor found for one call shape.
struct Resolved {
  // Besides identifying the entry, this reference keeps the class loaded, and the method id is
  // valid only as long as the class is.
  jclass owner = nullptr;          // the class it was looked up on (global)
  // One entry for each Object argument, in order, with other argument types left out. An argument
  // that was null is recorded as nullptr.
  std::vector<jclass> argClasses;  // the classes of the object arguments then (global)
  jmethodID id = nullptr;
  Kind returns = Kind::Void;
  std::string description;  // "android.os.Process.myPid()"
};

struct ResolvedField {
  jclass owner = nullptr;
  jfieldID id = nullptr;
};

}  // namespace

struct JniBridge::Impl {
  JavaVM* vm = nullptr;
  jclass stringClass = nullptr;
  std::array<jclass, kPrimitiveCount> primitives{};  // int.class and its kin
  // These ids are kept without references to their classes: they belong to core Java classes,
  // which the VM does not unload.
  jmethodID classGetMethods = nullptr, classGetConstructors = nullptr, classGetField = nullptr;
  jmethodID memberGetName = nullptr, memberGetModifiers = nullptr;
  jmethodID methodParameters = nullptr, methodReturnType = nullptr;
  jmethodID constructorParameters = nullptr;
  jmethodID fieldGetType = nullptr, fieldGetModifiers = nullptr;
  jni::NativeClasses natives;

  std::mutex mutex;  // guards the caches; threads share the ids
  // Entries sit behind unique_ptr and stay until the bridge is destroyed, so a reference from
  // Resolve remains good after the lock is released, even when another thread makes the vector
  // grow.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Resolved>>> methods;
  std::unordered_map<std::string, std::vector<std::unique_ptr<ResolvedField>>> fields;

  Kind KindOf(JNIEnv* env, jclass type) const {
    for (size_t i = 0; i < kPrimitiveCount; ++i)
      if (env->IsSameObject(type, primitives[i])) return static_cast<Kind>(i);
    // No primitive matched, so the type is a class, an interface or an array.
    return Kind::Reference;
  }

  // Whether a parameter of type `parameter` takes the argument.
  bool Accepts(JNIEnv* env, const JavaArg& arg, const jvalue& value, jclass parameter) const {
    switch (arg.type) {
      case JavaType::Boolean:
        // Primitives must match exactly, with none of Java's widening: an Int argument does not
        // fit a long or a float parameter, nor a boxed java.lang.Integer.
        return env->IsSameObject(parameter, primitives[static_cast<size_t>(Kind::Boolean)]);
      case JavaType::Int:
        return env->IsSameObject(parameter, primitives[static_cast<size_t>(Kind::Int)]);
      case JavaType::Float:
        return env->IsSameObject(parameter, primitives[static_cast<size_t>(Kind::Float)]);
      case JavaType::Text:
        // Text fits any parameter that a String can be assigned to, so String, CharSequence and
        // Object all qualify; MostSpecific then picks among the overloads.
        return env->IsAssignableFrom(stringClass, parameter);
      default:
        // A null object has no class to test, so it fits each reference parameter and no primitive
        // one.
        return value.l ? env->IsInstanceOf(value.l, parameter)
                       : KindOf(env, parameter) == Kind::Reference;
    }
  }

  // Builds, for an instance method "put" with a text and an int argument, the key "iput(TI". The
  // letter in front keeps constructors (c), static methods (s) and instance methods (i) apart, and
  // the letters at the end also fix the argument count. The class is not part of the key; Cached
  // compares it.
  static std::string Key(char what, std::string_view name, std::span<const JavaArg> args) {
    std::string key(1, what);
    key += name;
    key += '(';
    for (const JavaArg& a : args) key += KeyChar(a.type);
    return key;
  }

  std::string Describe(JNIEnv* env, jclass type, bool isStatic, std::string_view name,
                       std::span<const JavaArg> args, const jvalue* values) const {
    std::string text = isStatic ? "static " : "";
    text += jni::ClassName(env, type);
    // Construct passes an empty name, which leaves just the class before the parenthesis.
    if (!name.empty()) text += "." + std::string(name);
    text += '(';
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) text += ", ";
      if (args[i].type != JavaType::Object) {
        text += JavaTypeName(args[i].type);
      } else if (values[i].l) {
        jclass argClass = env->GetObjectClass(values[i].l);
        text += jni::ClassName(env, argClass);
        // Released at once, so that a long argument list does not fill up the caller's frame.
        env->DeleteLocalRef(argClass);
      } else {
        text += "null";
      }
    }
    return text + ")";
  }

  // The cached resolution for this class and these argument classes, if any.
  const Resolved* Cached(JNIEnv* env, const std::vector<std::unique_ptr<Resolved>>& entries,
                         jclass type, std::span<const JavaArg> args, const jvalue* values) const {
    for (const auto& entry : entries) {
      if (!env->IsSameObject(entry->owner, type)) continue;
      bool same = true;
      // i walks all arguments and o just the Object ones: for (Int, Object, Text, Object),
      // arguments 1 and 3 are compared with argClasses[0] and argClasses[1]. The key has already
      // matched, so both sides have the same number of objects.
      for (size_t i = 0, o = 0; same && i < args.size(); ++i) {
        if (args[i].type != JavaType::Object) continue;
        jclass expected = entry->argClasses[o++];
        if (!values[i].l || !expected) {
          // Null matches only an entry that was resolved with null in that place.
          same = !values[i].l && !expected;
        } else {
          jclass actual = env->GetObjectClass(values[i].l);
          // The classes must be the same, not merely related: a subclass could select a different
          // overload and needs its own resolution.
          same = env->IsSameObject(actual, expected);
          env->DeleteLocalRef(actual);
        }
      }
      if (same) return entry.get();
    }
    return nullptr;
  }

  struct Candidate {
    jobject member;                  // local, in the resolution's frame
    std::vector<jclass> parameters;  // local
  };

  // Of the candidates, one whose every parameter fits the same parameter of all others.
  static size_t MostSpecific(JNIEnv* env, const std::vector<Candidate>& candidates) {
    // For f(Object) and f(String), Object does not convert to String, so the first one fails;
    // String converts to both, so the second one is chosen. Without parameters the first candidate
    // wins at once.
    for (size_t a = 0; a < candidates.size(); ++a) {
      bool dominates = true;
      for (size_t b = 0; dominates && b < candidates.size(); ++b)
        for (size_t p = 0; dominates && p < candidates[a].parameters.size(); ++p)
          dominates =
              env->IsAssignableFrom(candidates[a].parameters[p], candidates[b].parameters[p]);
      if (dominates) return a;
    }
    // With f(String, Object) and f(Object, String) neither dominates, and the one that reflection
    // listed first is used. The caller makes sure the list is not empty.
    return 0;
  }

  // Looks the member up by reflection: `constructor` selects getConstructors over
  // getMethods. Throws NoSuchMethodError naming the call when nothing fits.
  const Resolved& Resolve(JNIEnv* env, jclass type, bool constructor, bool isStatic,
                          std::string_view name, std::span<const JavaArg> args,
                          const jvalue* values) {
    const std::string key = Key(constructor ? 'c' : isStatic ? 's' : 'i', name, args);
    // Held during the reflection calls as well, so two threads cannot add the same entry twice. It
    // is released before the resolved method runs, which leaves that method free to call back into
    // the bridge.
    std::lock_guard lock(mutex);
    auto& entries = methods[key];
    if (const Resolved* hit = Cached(env, entries, type, args, values)) return *hit;

    LocalFrame frame(env, kCallFrame);
    // getMethods lists public methods, inherited ones included; getConstructors lists the public
    // constructors of this class alone.
    auto all = static_cast<jobjectArray>(
        env->CallObjectMethod(type, constructor ? classGetConstructors : classGetMethods));
    Check(env);
    const jsize count = env->GetArrayLength(all);
    std::vector<Candidate> candidates;
    // A second frame for the members and parameter classes of the candidates. Both frames end on
    // return, so whatever the cache entry keeps must be a global reference or an id.
    LocalFrame candidatesFrame(env, 64);
    for (jsize i = 0; i < count; ++i) {
      if (auto c = Consider(env, all, i, constructor, isStatic, name, args, values))
        candidates.push_back(std::move(*c));
    }
    if (candidates.empty())
      throw JavaException("java.lang.NoSuchMethodError",
                          Describe(env, type, isStatic, name, args, values));
    const Candidate& chosen = candidates[MostSpecific(env, candidates)];

    auto made = std::make_unique<Resolved>();
    made->owner = static_cast<jclass>(env->NewGlobalRef(type));
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i].type != JavaType::Object) continue;
      jclass argClass = values[i].l ? env->GetObjectClass(values[i].l) : nullptr;
      made->argClasses.push_back(argClass ? static_cast<jclass>(env->NewGlobalRef(argClass))
                                          : nullptr);
    }
    // JNI takes a reflected Constructor here as well as a Method. The id must be read while the
    // candidates' frame is still open.
    made->id = env->FromReflectedMethod(chosen.member);
    Check(env);
    if (constructor) {
      // A constructor has no return type to ask for; NewObjectA yields the new object.
      made->returns = Kind::Reference;
    } else {
      auto returnType = static_cast<jclass>(env->CallObjectMethod(chosen.member, methodReturnType));
      Check(env);
      made->returns = KindOf(env, returnType);
    }
    made->description = Describe(env, type, isStatic, name, args, values);
    entries.push_back(std::move(made));
    return *entries.back();
  }

  // Candidate `index` of `all` when its name, kind and parameters fit the call. Its
  // references live in the caller's frame.
  std::optional<Candidate> Consider(JNIEnv* env, jobjectArray all, jsize index, bool constructor,
                                    bool isStatic, std::string_view name,
                                    std::span<const JavaArg> args, const jvalue* values) {
    jobject member = env->GetObjectArrayElement(all, index);
    Check(env);
    // A constructor needs no test of name or modifiers, as the list holds nothing but constructors
    // of the class.
    bool fits = constructor;
    if (!constructor) {
      const jint modifiers = env->CallIntMethod(member, memberGetModifiers);
      Check(env);
      // The modifier test comes first because it is cheaper: it avoids fetching a Java string for
      // methods of the wrong kind.
      if (((modifiers & kStaticModifier) != 0) == isStatic) {
        auto memberName = static_cast<jstring>(env->CallObjectMethod(member, memberGetName));
        Check(env);
        fits = jni::Text(env, memberName) == name;
        env->DeleteLocalRef(memberName);
      }
    }
    if (!fits) {
      env->DeleteLocalRef(member);
      return std::nullopt;
    }
    auto parameters = static_cast<jobjectArray>(
        env->CallObjectMethod(member, constructor ? constructorParameters : methodParameters));
    Check(env);
    Candidate candidate{member, {}};
    // A different parameter count rules the member out before any parameter class is fetched. A
    // varargs method counts its array as one parameter.
    bool accepted = static_cast<size_t>(env->GetArrayLength(parameters)) == args.size();
    for (size_t p = 0; accepted && p < args.size(); ++p) {
      auto parameter =
          static_cast<jclass>(env->GetObjectArrayElement(parameters, static_cast<jsize>(p)));
      Check(env);
      // Added before the test, so that a parameter that is refused is among those released below.
      candidate.parameters.push_back(parameter);
      accepted = Accepts(env, args[p], values[p], parameter);
    }
    // The parameter classes have references of their own and outlive the array's.
    env->DeleteLocalRef(parameters);
    if (accepted) return candidate;
    // A class can have hundreds of methods, so the references of a rejected one are freed here
    // instead of piling up until the frame ends.
    for (jclass parameter : candidate.parameters) env->DeleteLocalRef(parameter);
    env->DeleteLocalRef(member);
    return std::nullopt;
  }

  // Fills `values`; text arguments become local strings of the caller's frame.
  static void Marshal(JNIEnv* env, std::span<const JavaArg> args, jvalue* values) {
    for (size_t i = 0; i < args.size(); ++i) {
      const JavaArg& a = args[i];
      jvalue& v = values[i];
      switch (a.type) {
        case JavaType::Boolean:
          v.z = a.boolean ? JNI_TRUE : JNI_FALSE;
          break;
        case JavaType::Int:
          v.i = a.integer;
          break;
        case JavaType::Float:
          v.f = a.real;
          break;
        case JavaType::Text:
          // Without a text the Java side gets null, which is distinct from an empty string.
          v.l = a.text ? jni::NewText(env, *a.text) : nullptr;
          break;
        default:
          // Borrows the reference that the argument's object holds, so that object must stay alive
          // until the call is over.
          v.l = a.object && !a.object->IsNull() ? static_cast<jobject>(a.object->ref()) : nullptr;
      }
    }
  }

  // As strict as Accepts: a method that returns long is refused when Int is wanted. Void accepts
  // any method and drops its result. Text passes for any reference here, and FromReference checks
  // the actual object later.
  static bool Compatible(Kind returns, JavaType wanted) {
    switch (wanted) {
      case JavaType::Void:
        return true;
      case JavaType::Boolean:
        return returns == Kind::Boolean;
      case JavaType::Int:
        return returns == Kind::Int;
      case JavaType::Float:
        return returns == Kind::Float;
      default:
        return returns == Kind::Reference;
    }
  }

  JavaValue FromReference(JNIEnv* env, JniBridge& bridge, jobject value, JavaType wanted,
                          const std::string& description) const {
    if (wanted == JavaType::Void) return {};
    if (wanted == JavaType::Object) {
      if (!value) return JavaObject();
      // The local reference ends with the caller's frame, so the returned JavaObject gets a global
      // one.
      jobject global = env->NewGlobalRef(value);
      if (!global) throw JavaException("java.lang.OutOfMemoryError", "no global reference left");
      return JavaObject(bridge, global);
    }
    // Null has to be handled before the class test, because JNI counts null as an instance of
    // every class.
    if (!value) return JavaText();
    if (!env->IsInstanceOf(value, stringClass))
      throw JavaException("java.lang.ClassCastException",
                          description + " did not return a java.lang.String");
    return JavaText(jni::Text(env, static_cast<jstring>(value)));
  }

  // Calls a resolved method with the JNI call that matches its return type.
  JavaValue Call(JNIEnv* env, JniBridge& bridge, const Resolved& m, jobject target, bool isStatic,
                 const jvalue* v, JavaType wanted) const {
    // Checked before the call, so a mismatch is reported without the Java method having run.
    if (!Compatible(m.returns, wanted))
      throw JavaException("java.lang.NoSuchMethodError",
                          m.description + " returns " + kKindNames[static_cast<size_t>(m.returns)] +
                              ", not " + std::string(JavaTypeName(wanted)));
    // Really a class only when isStatic is set; the instance branches use target instead.
    auto type = static_cast<jclass>(target);
    // JNI needs the call function that fits the method's real return type, even when the result is
    // dropped. The switch therefore goes by m.returns and not by what the caller wanted.
    switch (m.returns) {
      case Kind::Void:
        isStatic ? env->CallStaticVoidMethodA(type, m.id, v)
                 : env->CallVoidMethodA(target, m.id, v);
        // Comes before the result is used, as it is after the other calls: when the Java method
        // threw, the returned value means nothing.
        Check(env);
        return {};
      case Kind::Boolean: {
        jboolean r = isStatic ? env->CallStaticBooleanMethodA(type, m.id, v)
                              : env->CallBooleanMethodA(target, m.id, v);
        Check(env);
        if (wanted == JavaType::Void) return {};
        return r == JNI_TRUE;
      }
      case Kind::Int: {
        jint r = isStatic ? env->CallStaticIntMethodA(type, m.id, v)
                          : env->CallIntMethodA(target, m.id, v);
        Check(env);
        if (wanted == JavaType::Void) return {};
        return static_cast<int32_t>(r);
      }
      case Kind::Float: {
        jfloat r = isStatic ? env->CallStaticFloatMethodA(type, m.id, v)
                            : env->CallFloatMethodA(target, m.id, v);
        Check(env);
        if (wanted == JavaType::Void) return {};
        return static_cast<float>(r);
      }
      // Byte, char, short, long and double have no counterpart among the wanted types. Compatible
      // lets them through for Void alone, so their results are ignored.
      case Kind::Byte:
        isStatic ? env->CallStaticByteMethodA(type, m.id, v)
                 : env->CallByteMethodA(target, m.id, v);
        break;
      case Kind::Char:
        isStatic ? env->CallStaticCharMethodA(type, m.id, v)
                 : env->CallCharMethodA(target, m.id, v);
        break;
      case Kind::Short:
        isStatic ? env->CallStaticShortMethodA(type, m.id, v)
                 : env->CallShortMethodA(target, m.id, v);
        break;
      case Kind::Long:
        isStatic ? env->CallStaticLongMethodA(type, m.id, v)
                 : env->CallLongMethodA(target, m.id, v);
        break;
      case Kind::Double:
        isStatic ? env->CallStaticDoubleMethodA(type, m.id, v)
                 : env->CallDoubleMethodA(target, m.id, v);
        break;
      case Kind::Reference: {
        jobject r = isStatic ? env->CallStaticObjectMethodA(type, m.id, v)
                             : env->CallObjectMethodA(target, m.id, v);
        Check(env);
        return FromReference(env, bridge, r, wanted, m.description);
      }
    }
    Check(env);  // the other primitives: only a Void result gets here
    return {};
  }

  const ResolvedField& Field(JNIEnv* env, jclass type, std::string_view name, JavaType wanted) {
    std::string key = "f" + std::string(name);
    std::lock_guard lock(mutex);
    auto& entries = fields[key];
    for (const auto& entry : entries)
      if (env->IsSameObject(entry->owner, type)) return *entry;

    LocalFrame frame(env, kCallFrame);
    // Built before the lookup, because few JNI functions may be called while an exception is
    // pending.
    const std::string where = jni::ClassName(env, type) + "." + std::string(name);
    jobject field = env->CallObjectMethod(type, classGetField, jni::NewText(env, name));
    if (env->ExceptionCheck()) {
      JavaException thrown = jni::TakeException(env);
      // Reflection reports a missing field with an exception; it is changed to the error that a
      // direct JNI lookup would raise. Other exceptions go on as they are.
      if (thrown.className() == "java.lang.NoSuchFieldException")
        throw JavaException("java.lang.NoSuchFieldError", where);
      throw thrown;
    }
    const jint modifiers = env->CallIntMethod(field, fieldGetModifiers);
    Check(env);
    auto fieldType = static_cast<jclass>(env->CallObjectMethod(field, fieldGetType));
    Check(env);
    const Kind kind = KindOf(env, fieldType);
    // getField also finds instance fields, whose ids must not be used with the static getters.
    if ((modifiers & kStaticModifier) == 0)
      throw JavaException("java.lang.IncompatibleClassChangeError", where + " is not static");
    if (!Compatible(kind, wanted))
      throw JavaException("java.lang.NoSuchFieldError",
                          where + " is " + kKindNames[static_cast<size_t>(kind)] + ", not " +
                              std::string(JavaTypeName(wanted)));
    auto made = std::make_unique<ResolvedField>();
    made->id = env->FromReflectedField(field);
    Check(env);
    // This is the class that was asked, which may differ from the one declaring an inherited
    // field. Later lookups compare against it.
    made->owner = static_cast<jclass>(env->NewGlobalRef(type));
    entries.push_back(std::move(made));
    return *entries.back();
  }
};

JniBridge::JniBridge(JavaVM* vm) : impl_(std::make_unique<Impl>()) {
  // Must be set before Env(), which reads it.
  impl_->vm = vm;
  JNIEnv* env = Env();
  LocalFrame frame(env, kCallFrame);
  Impl& m = *impl_;
  m.stringClass = GlobalClass(env, "java/lang/String");
  // FindClass cannot return primitive classes. Each box class holds its own in the static field
  // TYPE: Integer.TYPE is int.class.
  for (size_t i = 0; i < kPrimitiveCount; ++i) {
    jclass box = env->FindClass(kPrimitiveBoxes[i]);
    Check(env);
    jfieldID typeField = env->GetStaticFieldID(box, "TYPE", "Ljava/lang/Class;");
    Check(env);
    m.primitives[i] =
        static_cast<jclass>(env->NewGlobalRef(env->GetStaticObjectField(box, typeField)));
  }
  jclass classClass = env->FindClass("java/lang/Class");
  Check(env);
  m.classGetMethods = MethodId(env, classClass, "getMethods", "()[Ljava/lang/reflect/Method;");
  m.classGetConstructors =
      MethodId(env, classClass, "getConstructors", "()[Ljava/lang/reflect/Constructor;");
  m.classGetField =
      MethodId(env, classClass, "getField", "(Ljava/lang/String;)Ljava/lang/reflect/Field;");
  // Method implements Member, so these two ids work on Method objects. getParameterTypes is not
  // part of Member, which is why Method and Constructor each need an id for it below.
  jclass member = env->FindClass("java/lang/reflect/Member");
  Check(env);
  m.memberGetName = MethodId(env, member, "getName", "()Ljava/lang/String;");
  m.memberGetModifiers = MethodId(env, member, "getModifiers", "()I");
  jclass method = env->FindClass("java/lang/reflect/Method");
  Check(env);
  m.methodParameters = MethodId(env, method, "getParameterTypes", "()[Ljava/lang/Class;");
  m.methodReturnType = MethodId(env, method, "getReturnType", "()Ljava/lang/Class;");
  jclass constructor = env->FindClass("java/lang/reflect/Constructor");
  Check(env);
  m.constructorParameters = MethodId(env, constructor, "getParameterTypes", "()[Ljava/lang/Class;");
  jclass field = env->FindClass("java/lang/reflect/Field");
  Check(env);
  m.fieldGetType = MethodId(env, field, "getType", "()Ljava/lang/Class;");
  m.fieldGetModifiers = MethodId(env, field, "getModifiers", "()I");
  m.natives = jni::RegisterNatives(env, kNativeRunnableClass, kPlayerClass);
}

JniBridge::~JniBridge() {
  JNIEnv* env = nullptr;
  try {
    env = Env();
  } catch (const JavaException&) {
    return;  // the VM is gone; so are its references
  }
  Impl& m = *impl_;
  // Null entries are expected: argClasses holds one for each argument that was null at resolution.
  auto drop = [env](jobject ref) {
    if (ref) env->DeleteGlobalRef(ref);
  };
  drop(m.stringClass);
  for (jclass p : m.primitives) drop(p);
  for (auto& [key, entries] : m.methods)
    for (auto& entry : entries) {
      drop(entry->owner);
      for (jclass c : entry->argClasses) drop(c);
    }
  for (auto& [key, entries] : m.fields)
    for (auto& entry : entries) drop(entry->owner);
  jni::ReleaseNatives(env, m.natives);
}

JavaVM* JniBridge::vm() const {
  return impl_->vm;
}

JNIEnv* JniBridge::Env() {
  JNIEnv* env = nullptr;
  const jint rc = impl_->vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  // The thread is attached already, by Java or by an earlier call, so nothing is recorded for it.
  if (rc == JNI_OK) return env;
  if (rc != JNI_EDETACHED)
    throw JavaException("java.lang.InternalError", "the Java VM does not offer JNI 1.6");
  EnvOut out;
  if (impl_->vm->AttachCurrentThread(out, nullptr) != JNI_OK || !out.env)
    throw JavaException("java.lang.InternalError", "cannot attach this thread to the Java VM");
  // Recorded only for a thread attached just above, so that it is detached when it ends; Android
  // aborts the process if an attached native thread exits. Later calls on this thread take the
  // quick path through GetEnv.
  t_attachment.vm = impl_->vm;
  return out.env;
}

JavaClass JniBridge::FindClass(std::string_view name) {
  std::string internal(name);
  // JNI wants slashes: "java.lang.String" becomes "java/lang/String". A nested class has to be
  // named with $, as in "android.os.Build$VERSION".
  for (char& c : internal)
    if (c == '.') c = '/';
  JNIEnv* env = Env();
  // JNI searches the class loader of the Java code that called into native code. On a thread
  // attached from native code there is none, and the system loader is used, which on Android does
  // not know the app's own classes.
  jclass local = env->FindClass(internal.c_str());
  Check(env);
  jobject global = env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  if (!global) throw JavaException("java.lang.OutOfMemoryError", "no global reference left");
  return JavaClass(JavaObject(*this, global));
}

JavaObject JniBridge::MakeRunnable(std::function<void()> run) {
  JNIEnv* env = Env();
  LocalFrame frame(env, kCallFrame);
  jobject made = jni::NewNativeRunnable(env, impl_->natives, std::move(run));
  // The global reference keeps the object alive after the frame has released the local one.
  return JavaObject(*this, env->NewGlobalRef(made));
}

JavaValue JniBridge::Invoke(const JavaObject& target, bool isStatic, std::string_view method,
                            std::span<const JavaArg> args, JavaType result) {
  if (args.size() > kMaxArgs) throw std::invalid_argument("a Java call takes at most 16 arguments");
  if (target.IsNull())
    throw JavaException("java.lang.NullPointerException",
                        "cannot call " + std::string(method) + " on null");
  JNIEnv* env = Env();
  LocalFrame frame(env, kCallFrame + static_cast<jint>(args.size()));
  auto object = static_cast<jobject>(target.ref());
  // A static call's target is the class itself. For an instance the lookup starts from its runtime
  // class, so methods that a declared base type lacks are found too.
  jclass type = isStatic ? static_cast<jclass>(object) : env->GetObjectClass(object);
  std::array<jvalue, kMaxArgs> values{};
  // Must precede Resolve, which reads the classes of the object arguments out of these values.
  Impl::Marshal(env, args, values.data());
  const Resolved& m = impl_->Resolve(env, type, false, isStatic, method, args, values.data());
  return impl_->Call(env, *this, m, object, isStatic, values.data(), result);
}

JavaObject JniBridge::Construct(const JavaClass& type, std::span<const JavaArg> args) {
  if (args.size() > kMaxArgs) throw std::invalid_argument("a Java call takes at most 16 arguments");
  JNIEnv* env = Env();
  LocalFrame frame(env, kCallFrame + static_cast<jint>(args.size()));
  BridgeOf(type.object(), "<init>");
  auto cls = static_cast<jclass>(type.object().ref());
  std::array<jvalue, kMaxArgs> values{};
  Impl::Marshal(env, args, values.data());
  const Resolved& m = impl_->Resolve(env, cls, true, false, "", args, values.data());
  jobject made = env->NewObjectA(cls, m.id, values.data());
  Check(env);
  // FromReference yields a JavaObject whenever Object is wanted, so this get finds the type it
  // asks for.
  return std::get<JavaObject>(
      impl_->FromReference(env, *this, made, JavaType::Object, m.description));
}

JavaValue JniBridge::GetStaticField(const JavaClass& type, std::string_view field,
                                    JavaType result) {
  JNIEnv* env = Env();
  BridgeOf(type.object(), field);
  auto cls = static_cast<jclass>(type.object().ref());
  const ResolvedField& f = impl_->Field(env, cls, field, result);
  LocalFrame frame(env, kCallFrame);
  if (result == JavaType::Int) return static_cast<int32_t>(env->GetStaticIntField(cls, f.id));
  jobject value = env->GetStaticObjectField(cls, f.id);
  return impl_->FromReference(env, *this, value, JavaType::Object, std::string(field));
}

// Makes one more global reference to the same object; each needs a DeleteReference of its own.
void* JniBridge::NewReference(void* ref) {
  jobject global = Env()->NewGlobalRef(static_cast<jobject>(ref));
  if (!global) throw JavaException("java.lang.OutOfMemoryError", "no global reference left");
  return global;
}

void JniBridge::DeleteReference(void* ref) noexcept {
  try {
    // May run on any thread, since global references are not tied to one and Env attaches the
    // thread if needed.
    Env()->DeleteGlobalRef(static_cast<jobject>(ref));
  } catch (const JavaException&) {
    // No VM to give it back to.
  }
}

}  // namespace hotlaunch::platform

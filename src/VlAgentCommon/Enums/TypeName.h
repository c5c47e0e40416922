#pragma once

// Readable type names for messages. The compiler's run-time type names are
// mangled on this platform, so every type that appears in a message declares
// its text here or next to its own definition:
//
//     VL_DECLARE_TYPE_NAME(VL::Enums::LogLevel, "enum VL::Enums::LogLevel")
//
// The macro is used at global namespace scope.

namespace VL {

template <class T>
struct TypeNameOf {
    static_assert(sizeof(T) == 0, "declare the type's text with VL_DECLARE_TYPE_NAME");
};

template <class T>
constexpr const char* typeName() noexcept
{
    return TypeNameOf<T>::value;
}

} // namespace VL

#define VL_DECLARE_TYPE_NAME(Type, text)                                                            \
    template <>                                                                                     \
    struct VL::TypeNameOf<Type> {                                                                   \
        static constexpr const char* value = text;                                                  \
    };

#pragma once
// The buffered value: one JSON value held as it was read. Number kinds are
// kept apart (u64 / i64 / f64) and objects keep their pairs in text order,
// repeated keys included, because readers interpret it later with the same
// rules and texts as when reading straight from the text.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vd::json {

class Value {
public:
    struct Member;
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    // Order matches the alternatives of the storage.
    enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

    Value() = default;  // null
    explicit Value(bool b);
    explicit Value(std::uint64_t v);
    // Only negative numbers are i64 in text; a non-negative one is u64.
    explicit Value(std::int64_t v);
    explicit Value(double v);
    explicit Value(std::string s);
    explicit Value(const char* s);
    explicit Value(Array a);
    explicit Value(Object o);

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_string() const noexcept { return kind() == Kind::string; }
    bool is_array() const noexcept { return kind() == Kind::array; }
    bool is_object() const noexcept { return kind() == Kind::object; }

    // Accessors assume the kind (checked by assertion in std::get).
    bool as_bool() const { return std::get<bool>(data_); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
    double as_f64() const { return std::get<double>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Object& as_object();
    const Object& as_object() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                 Object>
        data_;
};

struct Value::Member {
    std::string key;
    Value value;

    friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete.
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(std::uint64_t v) : data_(v) {}
inline Value::Value(std::int64_t v) : data_(v) {}
inline Value::Value(double v) : data_(v) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Object& Value::as_object() { return std::get<Object>(data_); }
inline const Value::Object& Value::as_object() const { return std::get<Object>(data_); }

}  // namespace vd::json

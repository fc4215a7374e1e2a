#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Ast_Node.h"
#include "Types.h"


namespace RulqLib::Ast {

class BaseConstant : public Expression {
 public:
  using Expression::Expression;
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {}; }

  virtual bool IsNull() const { return false; }
  // A getter the class does not provide fails with UnexpectedFailure.
  virtual StatusCode GetBool(bool& out) const;
  virtual StatusCode GetUnsigned(uint64_t& out) const;
  virtual StatusCode GetSigned(int64_t& out) const;
  virtual StatusCode GetDouble(double& out) const;
  virtual StatusCode GetString(std::string& out) const;
};

// The value forms of the readable tree: "%f" for doubles, strings between triple quotes with
// unprintable bytes shown as '.'.
std::string ConstantText(bool value);
std::string ConstantText(double value);
std::string ConstantText(int64_t value);
std::string ConstantText(uint64_t value);
std::string ConstantText(const std::string& value);

template <typename T, Types::PrimitiveTypeInfo kType>
class Constant : public BaseConstant {
 public:
  Constant(const SourceInfo& sourceIn, T valueIn)
      : BaseConstant(sourceIn), value(std::move(valueIn)) {}

  bool Equals(const Node& other) const override {
    return value == static_cast<const Constant&>(other).value;
  }
  StatusCode InferType(Types::TypeInfo& out) override {
    out = Types::TypeInfo::MakePrimitive(kType);
    return StatusCode::Success;
  }
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
  void Print(TreePrinter& printer) const override {
    printer.PrintNode(TypeName(), {{"value", nullptr, ConstantText(value), true}}, true);
  }
  static constexpr Types::PrimitiveTypeInfo kPrimitiveType = kType;

  T value;
};

// One push instruction each; numbers and strings go into the program's tables.
template <>
StatusCode Constant<bool, Types::PrimitiveTypeInfo::Boolean>::Compile(VM::Expression&, uint64_t&,
                                                                       bool);
template <>
StatusCode Constant<double, Types::PrimitiveTypeInfo::Double>::Compile(VM::Expression&, uint64_t&,
                                                                        bool);
template <>
StatusCode Constant<int64_t, Types::PrimitiveTypeInfo::SignedInteger>::Compile(VM::Expression&,
                                                                                uint64_t&, bool);
template <>
StatusCode Constant<uint64_t, Types::PrimitiveTypeInfo::UnsignedInteger>::Compile(
    VM::Expression&, uint64_t&, bool);
template <>
StatusCode Constant<std::string, Types::PrimitiveTypeInfo::String>::Compile(VM::Expression&,
                                                                             uint64_t&, bool);

class Boolean : public Constant<bool, Types::PrimitiveTypeInfo::Boolean> {
 public:
  using Constant::Constant;
  StatusCode GetBool(bool& out) const override;
};

// Equality is floating-point comparison: NaN equals nothing, 0.0 equals -0.0.
class Double : public Constant<double, Types::PrimitiveTypeInfo::Double> {
 public:
  using Constant::Constant;
  StatusCode GetDouble(double& out) const override;
};

class SignedInteger : public Constant<int64_t, Types::PrimitiveTypeInfo::SignedInteger> {
 public:
  using Constant::Constant;
  StatusCode GetSigned(int64_t& out) const override;
  StatusCode GetDouble(double& out) const override;
};

class UnsignedInteger : public Constant<uint64_t, Types::PrimitiveTypeInfo::UnsignedInteger> {
 public:
  using Constant::Constant;
  StatusCode GetUnsigned(uint64_t& out) const override;
  // The same 64 bits read as signed, without a range check.
  StatusCode GetSigned(int64_t& out) const override;
  StatusCode GetDouble(double& out) const override;
};

class String : public Constant<std::string, Types::PrimitiveTypeInfo::String> {
 public:
  using Constant::Constant;
  StatusCode GetString(std::string& out) const override;
};

class Null : public BaseConstant {
 public:
  using BaseConstant::BaseConstant;
  bool Equals(const Node&) const override { return true; }
  bool IsNull() const override { return true; }
  StatusCode InferType(Types::TypeInfo& out) override {
    out = Types::TypeInfo();
    return StatusCode::Success;
  }
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

// A null written in parentheses: compared, never turned into a null test.
class ParenthesizedNull : public Null {
 public:
  using Null::Null;
};

}  // namespace RulqLib::Ast

#include "Recognizers.h"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

namespace RulqTest {

std::string ContextName(antlr4::tree::ParseTree* tree) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(*tree).name(), nullptr, nullptr, &status);
  std::string name = status == 0 ? demangled : typeid(*tree).name();
  std::free(demangled);
  const size_t scope = name.rfind("::");
  if (scope != std::string::npos) name.erase(0, scope + 2);
  const std::string suffix = "Context";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

namespace {

std::string Render(antlr4::tree::ParseTree* tree, bool collapse) {
  if (auto* terminal = dynamic_cast<antlr4::tree::TerminalNode*>(tree)) {
    return terminal->getSymbol()->getType() == antlr4::Token::EOF ? "<EOF>" : terminal->getText();
  }
  if (collapse && tree->children.size() == 1) return Render(tree->children[0], collapse);
  std::string out = ContextName(tree) + "(";
  for (size_t i = 0; i < tree->children.size(); ++i) {
    if (i > 0) out += ' ';
    out += Render(tree->children[i], collapse);
  }
  return out + ")";
}

}  // namespace

std::string Tree(antlr4::tree::ParseTree* tree) { return Render(tree, false); }

std::string Shape(antlr4::tree::ParseTree* tree) { return Render(tree, true); }

std::vector<std::string> RulqTokens(const std::string& text) {
  Rulq run(text);
  std::vector<std::string> out;
  try {
    for (;;) {
      std::unique_ptr<antlr4::Token> token = run.lexer.nextToken();
      if (token->getType() == antlr4::Token::EOF) break;
      const std::string name(run.lexer.getVocabulary().getSymbolicName(token->getType()));
      if (token->getChannel() == antlr4::Token::HIDDEN_CHANNEL) {
        out.push_back(name == "WS" ? "(WS)" : "(" + name + " " + token->getText() + ")");
      } else {
        out.push_back(name + " " + token->getText());
      }
    }
  } catch (const std::runtime_error& error) {
    out.push_back("error: " + MessageLine(error.what()));
  }
  return out;
}

std::string MessageLine(const std::string& listenerText) {
  const size_t first = listenerText.find('\n');
  if (first == std::string::npos) return listenerText;
  const size_t second = listenerText.find('\n', first + 1);
  return listenerText.substr(first + 1,
                             second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace RulqTest

// The platform's exception: a message text.
#pragma once

#include <exception>
#include <string>

// Owns its text, so the pointers both getters return are valid only while the exception object
// lives unchanged.
class ZrException : public std::exception {
 public:
  explicit ZrException(std::string message) : m_message(std::move(message)) {}
  const char* getMessage() const { return m_message.c_str(); }
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
};

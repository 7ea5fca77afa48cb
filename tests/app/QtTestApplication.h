// The application object that widget suites need, made once for the whole test program:
// register it with
//   const auto* const kApp = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment<>);
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

namespace tarv::test {

template <typename App = QApplication>
class QtApplicationEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        app_ = new App(argc, argv);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

  private:
    App* app_ = nullptr;
};

}  // namespace tarv::test

// A program linked with libqvcore.so loads, with dlopen, a module that also links it, and
// both build generated messages. One shared copy means one registration of each
// description file and one descriptor seen from both sides (two copies abort at load).
#include "common/protocol/include/ZelmarLauncherToUpdateServer.pb.h"
#include "tests/support/test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(usclient_protocol_load, ModuleLinkingTheCoreSharesItsDescriptors) {
    ZelmarLauncherToUpdateServer::CompanyInfoReq here;
    here.set_mcompanyid(300);

    const auto path = qvtest::testBinPath("libusclient_protocol_plugin.so");
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using Fn = const void* (*)(unsigned, unsigned*);
    auto fn = reinterpret_cast<Fn>(dlsym(module, "usclient_plugin_request_descriptor"));
    ASSERT_NE(fn, nullptr) << dlerror();

    unsigned size = 0;
    const void* there = fn(300, &size);
    EXPECT_EQ(size, here.ByteSizeLong());
    EXPECT_EQ(there, static_cast<const void*>(here.GetDescriptor()));
    EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
                  "ZelmarLauncherToUpdateServer.proto"),
              here.GetDescriptor()->file());
    EXPECT_EQ(dlclose(module), 0);
}

}  // namespace

/*
 * Checks the QUIC library context that create builds from a list of application protocols: its
 * registration, server and client configurations and credentials, the configuration settings, peer
 * credentials and the transform helpers. Contexts are created one after another in the same
 * process, and an empty protocol list or a protocol over 255 bytes makes create return an empty
 * result.
 */
#include "transport/quic/library_context.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace vlm_quic;

TEST(quic_library_context, configurations_alpn_and_credential_flags) {
  auto context = details::library_context::create(alpn_list("ZAV_SDK_v5"));
  ASSERT_TRUE(context);
  EXPECT_TRUE(details::library_loaded());
  EXPECT_FALSE(context->failed());
  ASSERT_NE(nullptr, context->registration());
  EXPECT_EQ("vlm_quic", context->registration()->app_name());
  ASSERT_TRUE(context->server_configuration());
  ASSERT_TRUE(context->client_configuration());
  ASSERT_EQ(1u, context->alpn_buffer_count());
  // ZAV_SDK_v5 is 10 bytes; the buffer's length counts exactly those bytes and no terminator.
  EXPECT_EQ(10u, context->alpn_buffers()[0].length);
  EXPECT_EQ(0, std::memcmp("ZAV_SDK_v5", context->alpn_buffers()[0].data, 10));

  ASSERT_TRUE(context->server_credentials());
  ASSERT_TRUE(context->client_credentials());
  // Server and client credentials carry different flag values.
  EXPECT_EQ(0x54u, context->server_credentials()->credential_config()->flags);
  EXPECT_EQ(0x55u, context->client_credentials()->credential_config()->flags);
  EXPECT_EQ(tls_stub::credential_type_stub, context->server_credentials()->credential_config()->type);
  EXPECT_NE(nullptr, context->server_credentials()->provider_context());
  EXPECT_TRUE(context->server_configuration()->security());

  // configuration_settings is called without a context, so its values do not depend on one; here
  // pacing is off and congestion control is BBR.
  const auto settings = details::library_context::configuration_settings();
  EXPECT_EQ(0x07050000u, settings.is_set_flags);
  EXPECT_FALSE(settings.pacing_enabled);
  EXPECT_EQ(engine::congestion_control::bbr, settings.congestion);
  EXPECT_EQ(20000u, context->server_configuration()->values().keep_alive_interval_ms);
  EXPECT_EQ(65535u, context->client_configuration()->values().peer_bidi_stream_count);

  // from_peer hands back a raw pointer that the caller deletes; these credentials carry no
  // configuration yet report no failure.
  auto peer = details::credentials_type::from_peer(*context);
  EXPECT_FALSE(peer->failed());
  EXPECT_EQ(nullptr, peer->credential_config());
  delete peer;

  // With these inputs each transform, the one given a default credentials_type too, yields an
  // empty result.
  EXPECT_TRUE(provider_transform({1, 2}, {3}).empty());
  EXPECT_TRUE(credentials_transform(context->server_credentials(), {1}).empty());
  EXPECT_TRUE(credentials_transform(credentials_type(), {1}).empty());
}

TEST(quic_library_context, contexts_one_after_the_other_and_a_failed_one) {
  const std::vector<std::string> order = {"first", "second"};
  // Two contexts made in turn, each destroyed at the end of its pass, must both succeed.
  for (int i = 0; i < 2; ++i) {
    auto context = details::library_context::create(order);
    ASSERT_TRUE(context);
    ASSERT_EQ(2u, context->alpn_buffer_count());
    EXPECT_EQ(5u, context->alpn_buffers()[0].length);
    EXPECT_EQ(6u, context->alpn_buffers()[1].length);
    // The configuration's protocol list is the wire form: each name preceded by its length byte, 5
    // then 6, 13 bytes in all.
    EXPECT_EQ((std::vector<uint8_t>{5, 'f', 'i', 'r', 's', 't', 6, 's', 'e', 'c', 'o', 'n', 'd'}),
              context->server_configuration()->alpn_list());
  }
  // No protocol, or one longer than 255 bytes: the configuration cannot open.
  EXPECT_FALSE(details::library_context::create({}));
  // 256 bytes cannot fit the one-byte length prefix, whose largest value is 255.
  EXPECT_FALSE(details::library_context::create({std::string(256, 'x')}));
}

}  // namespace

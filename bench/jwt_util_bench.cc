#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/object.hpp>

#include "utils/jwt_util.h"

namespace stashly {
namespace {

// Sign-in issues this token; every guarded request verifies one like it.
const boost::json::object kAdminClaims{{"is_admin", true}};

void BM_CreateTokenDefault(benchmark::State& state) {
  const JWTUtil jwt = JWTUtil(std::string("a-typical-admin-password"));
  for (auto _ : state) {
    const std::string token = jwt.CreateTokenDefault(kAdminClaims);
    benchmark::DoNotOptimize(token.data());
  }
}
BENCHMARK(BM_CreateTokenDefault);

void BM_VerifyToken(benchmark::State& state) {
  const JWTUtil jwt = JWTUtil(std::string("a-typical-admin-password"));
  const std::string token = jwt.CreateTokenDefault(kAdminClaims);
  for (auto _ : state) {
    auto claims = jwt.VerifyToken(token);
    if (!claims) state.SkipWithError(claims.error().message.c_str());
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyToken);

// The cheapest refusal: a forged signature stops before the payload is decoded.
void BM_VerifyTokenBadSignature(benchmark::State& state) {
  const JWTUtil jwt = JWTUtil(std::string("a-typical-admin-password"));
  const std::string token = JWTUtil(std::string("another")).CreateTokenDefault(kAdminClaims);
  for (auto _ : state) {
    auto claims = jwt.VerifyToken(token);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyTokenBadSignature);

}  // namespace
}  // namespace stashly

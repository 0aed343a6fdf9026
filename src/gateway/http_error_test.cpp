/*
 * Checks the text built from an HTTP error, the status read back from its kind, and which errors
 * count as transient transport failures. Both tests are tables, so a new case is normally one more
 * row.
 */
#include "gateway/http_error.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

// In the 409 row both prefixes go first and the outer spaces after, leaving "a b c". A blank or
// non-string "error" member falls back to the body. The last body trims to nothing, so it is shown
// raw, spaces included.
TEST(HttpErrorTest, TextUsesTheGatewaysOwnWords) {
  const std::string url = "http://gw/api/workspaces/w/commands/t1";
  struct Case {
    int code;
    std::string body;
    std::string want;
  } cases[] = {
      {401, R"({"error":"bad token"})", "GET " + url + " → 401 未授权：令牌不对或该工作区没有令牌"},
      {404, R"({"error":"syncv1: 任务不存在"})", "任务不存在（GET " + url + " → 404）"},
      {409, R"({"error":"  a syncv1: b syncv1: c "})", "a b c（GET " + url + " → 409）"},
      {500, R"({"error":"   "})", R"({"error":"   "}（GET )" + url + " → 500）"},
      {500, R"({"error": 7})", R"({"error": 7}（GET )" + url + " → 500）"},
      {502, "  <html>bad gateway</html>\n", "<html>bad gateway</html>（GET " + url + " → 502）"},
      {503, "", "GET " + url + " → 503: "},
      {503, " \n ", "GET " + url + " → 503:  \n "},
  };
  for (const auto& c : cases) {
    HttpError e{"GET", url, c.code, c.body};
    EXPECT_EQ(e.Text(), c.want) << c.code << " " << c.body;
    base::Error err = e.ToError();
    EXPECT_EQ(HttpStatusOf(err), c.code);
    // Wrapping adds context to the message but must keep the kind, or the status would be lost.
    EXPECT_EQ(HttpStatusOf(err.Wrap("上报结果")), c.code);
    EXPECT_EQ(IsConflict(err), c.code == 409);
  }
}

// 503 is false here because HTTP answers are judged by IsTransientGatewayErr, which this table
// does not call.
TEST(HttpErrorTest, TransientTable) {
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {base::Error(), false},
      {base::Error::New("canceled", "canceled"), false},
      {HttpError{"GET", "u", 503, ""}.ToError(), false},
      {HttpError{"GET", "u", 503, ""}.ToError().Wrap("x"), false},
      {base::Error::New("Get \"u\": context deadline exceeded", "deadline"), true},
      {base::Error::New("Get \"u\": Connection refused", "transport").Wrap("读取"), true},
      {base::Error::New("unexpected end of JSON input", "json"), false},
      {base::Error::New("plain"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTransientTransportErr(c.err), c.want) << c.err.message();
  EXPECT_EQ(HttpStatusOf(base::Error::New("x", "http_")), 0);
  EXPECT_EQ(HttpStatusOf(base::Error::New("x", "http_4x")), 0);
}

}  // namespace
}  // namespace gateway

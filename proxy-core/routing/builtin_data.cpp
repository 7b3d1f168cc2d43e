// The built-in routing tables: root names of popular services inside and
// outside China, and the Chinese IPv4 /8 networks. Sets are looked up by the
// last two labels of a name, so every entry has exactly two.
#include "routing/router.hpp"

namespace torva::routing {

const std::vector<std::string>& BuiltinChineseDomains() {
  static const std::vector<std::string> domains = {
      // search
      "baidu.com", "so.com", "sogou.com",
      // social media, messaging, questions and answers
      "weibo.com", "qq.com", "douban.com", "zhihu.com", "xiaohongshu.com",
      // e-commerce
      "taobao.com", "tmall.com", "jd.com", "pinduoduo.com", "vip.com",
      // payment and cloud
      "alipay.com", "aliyun.com", "tenpay.com", "huaweicloud.com",
      // short and long video
      "douyin.com", "kuaishou.com", "bilibili.com", "iqiyi.com", "youku.com", "ixigua.com",
      // music and audio
      "kugou.com", "kuwo.cn", "ximalaya.com", "qingting.fm",
      // local services
      "meituan.com", "dianping.com",
      // food delivery and travel
      "ele.me", "ctrip.com", "qunar.com", "fliggy.com",
      // classifieds and real estate
      "58.com", "ganji.com", "ke.com", "anjuke.com",
      // phone and computer makers
      "huawei.com", "mi.com", "xiaomi.com", "oppo.com", "lenovo.com",
      // news portals
      "sohu.com", "163.com", "ifeng.com", "sina.cn",
      // car portals
      "che168.com", "yiche.com",
      // an insurer and a bank
      "pingan.com", "cmbchina.com",
      // a game maker
      "mihoyo.com",
      // learning
      "xuetangx.com", "zuoyebang.com",
  };
  return domains;
}

const std::vector<std::string>& BuiltinForeignDomains() {
  static const std::vector<std::string> domains = {
      // search
      "google.com", "bing.com", "duckduckgo.com", "yahoo.com",
      // video and mail
      "youtube.com", "gmail.com", "outlook.com",
      // large technology companies
      "apple.com", "microsoft.com", "amazon.com", "meta.com", "nvidia.com",
      // social networks and forums
      "facebook.com", "twitter.com", "x.com", "instagram.com", "reddit.com", "linkedin.com",
      "quora.com", "pinterest.com",
      // messaging and conferencing
      "whatsapp.com", "telegram.org", "t.me", "discord.com", "zoom.us", "signal.org",
      // video and music streaming
      "netflix.com", "spotify.com", "twitch.tv", "hulu.com", "vimeo.com", "soundcloud.com",
      // developer and publishing sites
      "github.com", "gitlab.com", "stackoverflow.com", "medium.com", "wordpress.com",
      // news agencies and newspapers
      "reuters.com", "apnews.com", "bbc.com", "nytimes.com", "theguardian.com", "wsj.com",
      "washingtonpost.com", "bloomberg.com",
      // an encyclopedia and online learning
      "wikipedia.org", "coursera.org", "khanacademy.org", "edx.org",
      // cloud providers
      "cloudflare.com", "digitalocean.com",
      // shopping and payment
      "ebay.com", "paypal.com", "stripe.com", "etsy.com",
  };
  return domains;
}

const std::vector<std::string>& BuiltinChineseCIDRs() {
  static const std::vector<std::string> cidrs = [] {
    std::vector<int> octets = {1, 14, 27, 36, 39, 42, 49, 58, 59, 60, 61, 101, 103, 106};
    for (int o = 110; o <= 125; ++o) octets.push_back(o);
    for (int o : {180, 182, 183, 202, 203, 210, 211}) octets.push_back(o);
    for (int o = 218; o <= 223; ++o) octets.push_back(o);
    std::vector<std::string> out;
    for (int o : octets) out.push_back(std::to_string(o) + ".0.0.0/8");
    return out;
  }();
  return cidrs;
}

}  // namespace torva::routing

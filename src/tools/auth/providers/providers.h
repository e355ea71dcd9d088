// The built-in providers, one factory each (see NewProviderByName for their names).
#pragma once

#include <memory>

#include "tools/auth/provider.h"

namespace kd::auth::providers {

std::unique_ptr<Provider> NewApple();
std::unique_ptr<Provider> NewBitbucket();
std::unique_ptr<Provider> NewDiscord();
std::unique_ptr<Provider> NewFacebook();
std::unique_ptr<Provider> NewGitea();
std::unique_ptr<Provider> NewGitee();
std::unique_ptr<Provider> NewGitHub();
std::unique_ptr<Provider> NewGitLab();
std::unique_ptr<Provider> NewGoogle();
std::unique_ptr<Provider> NewInstagram();
std::unique_ptr<Provider> NewKakao();
std::unique_ptr<Provider> NewLinear();
std::unique_ptr<Provider> NewLiveChat();
std::unique_ptr<Provider> NewMailcow();
std::unique_ptr<Provider> NewMicrosoft();
std::unique_ptr<Provider> NewMonday();
std::unique_ptr<Provider> NewNotion();
std::unique_ptr<Provider> NewOIDC();
std::unique_ptr<Provider> NewPatreon();
std::unique_ptr<Provider> NewPlanningCenter();
std::unique_ptr<Provider> NewSpotify();
std::unique_ptr<Provider> NewStrava();
std::unique_ptr<Provider> NewTrakt();
std::unique_ptr<Provider> NewTwitch();
std::unique_ptr<Provider> NewTwitter();
std::unique_ptr<Provider> NewVK();
std::unique_ptr<Provider> NewWakaTime();
std::unique_ptr<Provider> NewYandex();

}  // namespace kd::auth::providers

// Mozilla User Preferences
user_pref("browser.startup.homepage", "about:blank");
user_pref("plugin.state.npqvgxv", 0);

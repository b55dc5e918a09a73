user_pref("x", true);

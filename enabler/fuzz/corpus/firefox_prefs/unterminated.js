user_pref("plugin.state.npqvgxv", "open string
/* open comment
user_pref("plugin.state.npqvgxv", - 1);
user_pref("plugin.state.npqvgxv",-1);

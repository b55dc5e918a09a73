/* block */ # hash
pref("a.b", 'it\'s'); // line
user_pref("PLUGIN.STATE.NPQVGXV" , 1 ) ;
